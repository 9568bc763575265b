// Resources carried inside the library, found by type and id.  The interface
// firmware image is ("FILES", 2003).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vendlink {

constexpr const char *kFirmwareResourceType = "FILES";
constexpr uint32_t kFirmwareResourceId = 2003;
constexpr size_t kFirmwareImageSize = 65536;

// The bytes of a resource, or an empty span when the library carries none.
std::span<const uint8_t> find_module_resource(const char *type, uint32_t id);

// Replaces (or, with an empty span, hides) a resource for the rest of the
// process.  Test use only; `bytes` must outlive its use.
void override_module_resource_for_testing(const char *type, uint32_t id,
                                          std::span<const uint8_t> bytes);
void clear_module_resource_overrides_for_testing();

}  // namespace vendlink
