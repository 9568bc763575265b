#include "device/module_resource.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace vendlink {

// Resources compiled into the library.  Built firmware images register
// themselves here through a generated source; a build without one carries
// none, and downloading fails as for a missing resource.
struct BuiltinResource {
    const char *type;
    uint32_t id;
    const uint8_t *data;
    size_t size;
};
extern const BuiltinResource *const vendlink_builtin_resources[];
extern const size_t vendlink_builtin_resource_count;

namespace {
std::mutex g_mutex;
std::map<std::pair<std::string, uint32_t>, std::span<const uint8_t>> g_overrides;
}  // namespace

std::span<const uint8_t> find_module_resource(const char *type, uint32_t id) {
    if (!type) return {};
    {
        std::lock_guard lock(g_mutex);
        auto it = g_overrides.find({type, id});
        if (it != g_overrides.end()) return it->second;
    }
    for (size_t i = 0; i < vendlink_builtin_resource_count; ++i) {
        const BuiltinResource *r = vendlink_builtin_resources[i];
        if (r->id == id && std::strcmp(r->type, type) == 0) return {r->data, r->size};
    }
    return {};
}

void override_module_resource_for_testing(const char *type, uint32_t id,
                                          std::span<const uint8_t> bytes) {
    std::lock_guard lock(g_mutex);
    g_overrides[{type, id}] = bytes;
}

void clear_module_resource_overrides_for_testing() {
    std::lock_guard lock(g_mutex);
    g_overrides.clear();
}

}  // namespace vendlink
