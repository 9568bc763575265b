// Exports of the coin changer family of the MDB master (AcceptorCreate and
// AcceptorDestroy live with the master itself).  Each one finds the shared
// master, or fails with ENGINE_ERROR_NOT_CREATED, and hands over to the
// changer driver; none of them waits for the bus.
#include "roles/mdb_master/mdb_master.h"

using vendlink::mdb_master_or_fail;

extern "C" {

VENDLINK_API uint32_t VENDLINK_CALL AcceptorReset(void) {
    auto master = mdb_master_or_fail();
    return master ? master->changer().Reset() : 0;
}

VENDLINK_API uint32_t VENDLINK_CALL AcceptorInfo(ACCEPTOR_INFO *info) {
    auto master = mdb_master_or_fail();
    return master ? master->changer().Info(info) : 0;
}

VENDLINK_API uint32_t VENDLINK_CALL AcceptorEnable(const ACCEPTOR_ENABLE *enable) {
    auto master = mdb_master_or_fail();
    return master ? master->changer().Enable(enable) : 0;
}

VENDLINK_API uint32_t VENDLINK_CALL AcceptorFunds(uint32_t *funds) {
    auto master = mdb_master_or_fail();
    return master ? master->changer().Funds(funds) : 0;
}

VENDLINK_API uint32_t VENDLINK_CALL AcceptorDeduct(uint32_t amount) {
    auto master = mdb_master_or_fail();
    return master ? master->changer().Deduct(amount) : 0;
}

VENDLINK_API uint32_t VENDLINK_CALL AcceptorRefund(uint32_t amount) {
    auto master = mdb_master_or_fail();
    return master ? master->changer().Refund(amount) : 0;
}

VENDLINK_API uint32_t VENDLINK_CALL AcceptorDispense(uint32_t coin_type, uint32_t count) {
    auto master = mdb_master_or_fail();
    return master ? master->changer().Dispense(coin_type, count) : 0;
}

VENDLINK_API uint32_t VENDLINK_CALL AcceptorPayout(void) {
    auto master = mdb_master_or_fail();
    return master ? master->changer().Payout() : 0;
}

VENDLINK_API uint32_t VENDLINK_CALL AcceptorFeatureEnable(uint32_t features) {
    auto master = mdb_master_or_fail();
    return master ? master->changer().FeatureEnable(features) : 0;
}

VENDLINK_API uint32_t VENDLINK_CALL AcceptorTubeStatus(void) {
    auto master = mdb_master_or_fail();
    return master ? master->changer().TubeStatus() : 0;
}

VENDLINK_API uint32_t VENDLINK_CALL AcceptorDiagnosticStatus(ACCEPTOR_DIAGNOSTIC *diagnostic) {
    auto master = mdb_master_or_fail();
    return master ? master->changer().DiagnosticStatus(diagnostic) : 0;
}

}  // extern "C"
