// The calling thread's last-error value, as the exports report it.  Each
// thread has its own, so a client thread reads the reason of its own failed
// call even while role threads fail calls of their own.
#pragma once

#include <cstdint>

namespace vendlink {

void set_last_error(uint32_t code);
uint32_t last_error();

}  // namespace vendlink
