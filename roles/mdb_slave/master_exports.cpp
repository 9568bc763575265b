// Exports of the cashless device emulation family.
#include "engine/last_error.h"
#include "engine/role_instance.h"
#include "roles/mdb_slave/mdb_cashless_slave.h"

namespace vendlink {
namespace {

RoleInstance<CMDBSlave> &cashless_instance() {
    static RoleInstance<CMDBSlave> instance;
    return instance;
}

// Runs `f` on the instance; 0 with ENGINE_ERROR_NOT_CREATED when there is
// none, ENGINE_ERROR_BAD_ARGUMENT for a null record, and
// ENGINE_ERROR_QUEUE_FULL when `f` could not queue its reply.
template <class F>
uint32_t with_role(F f) {
    auto role = cashless_instance().get_or_fail();
    if (!role) return 0;
    if (!f(*role)) {
        set_last_error(ENGINE_ERROR_QUEUE_FULL);
        return 0;
    }
    return 1;
}

template <class T, class F>
uint32_t with_role(const T *arg, F f) {
    auto role = cashless_instance().get_or_fail();
    if (!role) return 0;
    if (arg == nullptr) {
        set_last_error(ENGINE_ERROR_BAD_ARGUMENT);
        return 0;
    }
    if (!f(*role, *arg)) {
        set_last_error(ENGINE_ERROR_QUEUE_FULL);
        return 0;
    }
    return 1;
}

}  // namespace
}  // namespace vendlink

using vendlink::CMDBSlave;
using vendlink::cashless_instance;
using vendlink::with_role;

extern "C" {

VENDLINK_API uint32_t VENDLINK_CALL MasterCreate(const MASTER_CONFIG *config) {
    return cashless_instance().create(config);
}

VENDLINK_API uint32_t VENDLINK_CALL MasterDestroy(void) { return cashless_instance().destroy(); }

VENDLINK_API uint32_t VENDLINK_CALL MasterReset(void) {
    return with_role([](CMDBSlave &r) { return r.Reset(); });
}

VENDLINK_API uint32_t VENDLINK_CALL MasterInfo(MASTER_INFO *info) {
    auto role = cashless_instance().get_or_fail();
    if (!role) return 0;
    if (info == nullptr) {
        vendlink::set_last_error(ENGINE_ERROR_BAD_ARGUMENT);
        return 0;
    }
    role->Info(info);
    return 1;
}

VENDLINK_API uint32_t VENDLINK_CALL MasterBeginSession(const MASTER_SESSION *session) {
    return with_role(session, [](CMDBSlave &r, const MASTER_SESSION &s) {
        r.BeginSession(s);
        return true;
    });
}

VENDLINK_API uint32_t VENDLINK_CALL MasterEndSession(void) {
    return with_role([](CMDBSlave &r) {
        r.EndSession();
        return true;
    });
}

VENDLINK_API uint32_t VENDLINK_CALL MasterApproved(const uint16_t *amount) {
    return with_role(amount, [](CMDBSlave &r, uint16_t a) { return r.Approved(a); });
}

VENDLINK_API uint32_t VENDLINK_CALL MasterDenied(void) {
    return with_role([](CMDBSlave &r) { return r.Denied(); });
}

VENDLINK_API uint32_t VENDLINK_CALL MasterRevalue(uint32_t approve) {
    return with_role([approve](CMDBSlave &r) { return r.Revalue(approve != 0); });
}

VENDLINK_API uint32_t VENDLINK_CALL MasterDisplay(const MASTER_DISPLAY *display) {
    return with_role(display, [](CMDBSlave &r, const MASTER_DISPLAY &d) { return r.Display(d); });
}

}  // extern "C"
