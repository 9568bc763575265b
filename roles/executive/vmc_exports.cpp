// Exports of the Executive master family (VMC*).  They store values and
// flags for the role thread and never wait for the bus (Destroy excepted).
#include "engine/last_error.h"
#include "roles/executive/exe_master.h"

namespace vendlink {

RoleInstance<CEXEMaster> &exe_master_instance() {
    static RoleInstance<CEXEMaster> instance;
    return instance;
}

}  // namespace vendlink

using vendlink::exe_master_instance;

extern "C" {

VENDLINK_API uint32_t VENDLINK_CALL VMCCreate(const VMC_CONFIG *config) {
    return exe_master_instance().create(config);
}

VENDLINK_API uint32_t VENDLINK_CALL VMCDestroy(void) {
    // The cycle falls silent first: a step may wait for a vend answer for
    // many seconds, and an answer still on its way when the stop clears the
    // reader's run flag would end the reader before the stop echo, leaving
    // the echo on the pipe for the next role.
    if (auto role = exe_master_instance().get()) role->RequestStop(std::chrono::seconds(2));
    return exe_master_instance().destroy();
}

VENDLINK_API uint32_t VENDLINK_CALL VMCDebug(VMC_DEBUG *debug) {
    auto role = exe_master_instance().get_or_fail();
    if (!role) return 0;
    if (!debug) {
        vendlink::set_last_error(ENGINE_ERROR_BAD_ARGUMENT);
        return 0;
    }
    role->Debug(debug);
    return 1;
}

// Only the low 16 bits reach the bus (the credit block has four nibbles);
// the whole value is kept for the role's own arithmetic.
VENDLINK_API uint32_t VENDLINK_CALL VMCCredit(uint32_t credit) {
    auto role = exe_master_instance().get_or_fail();
    if (!role) return 0;
    role->SetCredit(credit);
    return 1;
}

VENDLINK_API uint32_t VENDLINK_CALL VMCVend(void) {
    auto role = exe_master_instance().get_or_fail();
    if (!role) return 0;
    role->RequestVend();
    return 1;
}

VENDLINK_API uint32_t VENDLINK_CALL VMCExactChange(int32_t exact_change) {
    auto role = exe_master_instance().get_or_fail();
    if (!role) return 0;
    role->SetExactChange(exact_change);
    return 1;
}

}  // extern "C"
