// What the panel's in-process tests share.
#pragma once

#include "vendlink.h"

namespace coinpad_test {

// Generous: a guard against a hang, and sanitizer builds on a shared
// machine are slow.
constexpr int kWaitMs = 60000;

// Whether the changer role exists (its exports fail with "not created"
// once it is gone).
inline bool RoleRunning() {
    EngineSetLastError(0);
    if (MasterAcceptorReset() == 1) return true;
    return EngineGetLastError() != ENGINE_ERROR_NOT_CREATED;
}

}  // namespace coinpad_test
