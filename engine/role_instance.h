// The one instance of a role family in this process, and the Create and
// Destroy that every single-family role shares.
//
// Exports copy the instance pointer under a short lock and work on their
// copy, so a role object stays alive for as long as any export still uses
// it, whatever Destroy does meanwhile on another thread.
#pragma once

#include <memory>
#include <mutex>
#include <new>

#include "engine/last_error.h"
#include "engine/role.h"
#include "vendlink.h"

namespace vendlink {

template <class R>
class RoleInstance {
public:
    std::shared_ptr<R> get() const {
        std::lock_guard lock(mutex_);
        return role_;
    }

    // The instance, or nullptr with ENGINE_ERROR_NOT_CREATED.
    std::shared_ptr<R> get_or_fail() const {
        auto r = get();
        if (!r) set_last_error(ENGINE_ERROR_NOT_CREATED);
        return r;
    }

    // Create: build the role from its record, keep it as the instance and
    // start its thread.  A second Create while an instance exists is refused:
    // its thread would compete with the first for the same pipes, and the
    // first could never be stopped again.
    template <class Config>
    uint32_t create(const Config *config) {
        if (!config) {
            set_last_error(ENGINE_ERROR_BAD_ARGUMENT);
            return 0;
        }
        std::lock_guard create_lock(create_mutex_);
        if (get()) {
            set_last_error(ENGINE_ERROR_ALREADY_CREATED);
            return 0;
        }
        std::shared_ptr<R> role;
        try {
            role = std::make_shared<R>(*config);
        } catch (const std::bad_alloc &) {
            set_last_error(ENGINE_ERROR_NO_MEMORY);
            return 0;
        }
        {
            std::lock_guard lock(mutex_);
            role_ = role;
        }
        // The result tells only whether the thread was created; the role's
        // own start runs on it and may still fail quietly.  Without a thread
        // nothing was started, so nothing is kept that a Destroy must undo.
        if (role->CreateThread()) return 1;
        std::lock_guard lock(mutex_);
        role_.reset();
        return 0;
    }

    // Destroy: stop sequence, quit message, bounded wait, forget the role.
    uint32_t destroy() {
        std::lock_guard create_lock(create_mutex_);
        auto role = get_or_fail();
        if (!role) return 0;
        role->StopSequence();
        role->PostThreadMessage(WM_QUIT);
        role->WaitForEnd(Role::kThreadWait);
        std::lock_guard lock(mutex_);
        role_.reset();
        return 1;
    }

private:
    mutable std::mutex mutex_;
    std::mutex create_mutex_;  // Create and Destroy of one family, one at a time
    std::shared_ptr<R> role_;
};

}  // namespace vendlink
