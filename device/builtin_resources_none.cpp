// The library carries no firmware image until the firmware build provides
// one: this table is empty and downloading fails as for a missing resource.
#include <cstddef>
#include <cstdint>

namespace vendlink {
struct BuiltinResource;
extern const BuiltinResource *const vendlink_builtin_resources[];
extern const size_t vendlink_builtin_resource_count;
const BuiltinResource *const vendlink_builtin_resources[1] = {nullptr};
const size_t vendlink_builtin_resource_count = 0;
}  // namespace vendlink
