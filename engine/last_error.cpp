#include "engine/last_error.h"

#include "vendlink.h"

namespace vendlink {
namespace {
thread_local uint32_t t_last_error = 0;
}

void set_last_error(uint32_t code) { t_last_error = code; }
uint32_t last_error() { return t_last_error; }

}  // namespace vendlink

extern "C" {

VENDLINK_API uint32_t VENDLINK_CALL EngineGetLastError(void) { return vendlink::last_error(); }
VENDLINK_API void VENDLINK_CALL EngineSetLastError(uint32_t code) {
    vendlink::set_last_error(code);
}
}
