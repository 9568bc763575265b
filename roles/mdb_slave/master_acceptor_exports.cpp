// Exports of the coin changer emulation family.
#include "roles/mdb_slave/master_acceptor_exports.h"

namespace vendlink {

RoleInstance<CMDBCoinpad> &coinpad_instance() {
    static RoleInstance<CMDBCoinpad> instance;
    return instance;
}

}  // namespace vendlink

using vendlink::coinpad_instance;

extern "C" {

VENDLINK_API uint32_t VENDLINK_CALL MasterAcceptorCreate(const MASTER_ACCEPTOR_CONFIG *config) {
    return coinpad_instance().create(config);
}

VENDLINK_API uint32_t VENDLINK_CALL MasterAcceptorDestroy(void) {
    return coinpad_instance().destroy();
}

VENDLINK_API uint32_t VENDLINK_CALL MasterAcceptorReset(void) {
    auto role = coinpad_instance().get_or_fail();
    if (!role) return 0;
    role->Reset();
    return 1;
}

VENDLINK_API uint32_t VENDLINK_CALL MasterAcceptorDeposit(uint32_t routing, uint32_t coin_type) {
    auto role = coinpad_instance().get_or_fail();
    if (!role) return 0;
    uint32_t error = 0;
    if (!role->Deposit(routing, coin_type, &error)) {
        vendlink::set_last_error(error);
        return 0;
    }
    return 1;
}

}  // extern "C"
