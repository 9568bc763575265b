// Exports of the bill validator family (BillCreate and BillDestroy live with
// the master's other lifecycle exports).  Each one needs the shared master;
// the requests are carried out by later poll cycles, never waited for here.
#include "roles/mdb_master/bill_driver.h"
#include "roles/mdb_master/mdb_master.h"

using vendlink::mdb_master_or_fail;

extern "C" {

VENDLINK_API uint32_t VENDLINK_CALL BillReset(void) {
    auto master = mdb_master_or_fail();
    if (!master) return 0;
    return master->bill().Reset();
}

VENDLINK_API uint32_t VENDLINK_CALL BillInfo(BILL_INFO *info) {
    auto master = mdb_master_or_fail();
    if (!master) return 0;
    return master->bill().Info(info);
}

VENDLINK_API uint32_t VENDLINK_CALL BillEnable(uint32_t bill_enable, uint32_t escrow_enable) {
    auto master = mdb_master_or_fail();
    if (!master) return 0;
    return master->bill().Enable(bill_enable, escrow_enable);
}

VENDLINK_API uint32_t VENDLINK_CALL BillEscrow(int32_t accept) {
    auto master = mdb_master_or_fail();
    if (!master) return 0;
    return master->bill().Escrow(accept);
}

VENDLINK_API uint32_t VENDLINK_CALL BillStatus(BILL_STATUS *status) {
    auto master = mdb_master_or_fail();
    if (!master) return 0;
    return master->bill().Status(status);
}

VENDLINK_API uint32_t VENDLINK_CALL BillFeatureEnable(uint32_t features) {
    auto master = mdb_master_or_fail();
    if (!master) return 0;
    return master->bill().FeatureEnable(features);
}

}  // extern "C"
