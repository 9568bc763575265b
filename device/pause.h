// Host pauses (probe attempts, stop sequence).  They go through one hook so
// that tests can observe them without waiting them out.
#pragma once

#include <functional>

namespace vendlink {

void pause_ms(unsigned ms);

// Replaces the pause (nullptr restores real sleeping).  Test use only.
void set_pause_hook_for_testing(std::function<void(unsigned)> hook);

}  // namespace vendlink
