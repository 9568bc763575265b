// Exports of the cashless reader family (ReaderCreate and ReaderDestroy
// live with the master core).  Each one finds the shared master, or fails
// with ENGINE_ERROR_NOT_CREATED, and hands over to its reader driver, which
// stores the request or copies the record and sets the last error itself.
#include "roles/mdb_master/mdb_master.h"
#include "vendlink.h"

using vendlink::mdb_master_or_fail;

extern "C" {

VENDLINK_API uint32_t VENDLINK_CALL ReaderReset(void) {
    auto master = mdb_master_or_fail();
    return master ? master->reader().Reset() : 0;
}

VENDLINK_API uint32_t VENDLINK_CALL ReaderEnable(int32_t enable) {
    auto master = mdb_master_or_fail();
    return master ? master->reader().Enable(enable) : 0;
}

VENDLINK_API uint32_t VENDLINK_CALL ReaderInfo(READER_INFO *info) {
    auto master = mdb_master_or_fail();
    return master ? master->reader().Info(info) : 0;
}

VENDLINK_API uint32_t VENDLINK_CALL ReaderSession(READER_SESSION *session) {
    auto master = mdb_master_or_fail();
    return master ? master->reader().Session(session) : 0;
}

VENDLINK_API uint32_t VENDLINK_CALL ReaderSessionComplete(void) {
    auto master = mdb_master_or_fail();
    return master ? master->reader().SessionComplete() : 0;
}

VENDLINK_API uint32_t VENDLINK_CALL ReaderDisplay(READER_DISPLAY *display) {
    auto master = mdb_master_or_fail();
    return master ? master->reader().Display(display) : 0;
}

VENDLINK_API uint32_t VENDLINK_CALL ReaderVendRequest(const READER_VEND *vend) {
    auto master = mdb_master_or_fail();
    return master ? master->reader().VendRequest(vend) : 0;
}

VENDLINK_API uint32_t VENDLINK_CALL ReaderVendStatus(uint32_t outcome) {
    auto master = mdb_master_or_fail();
    return master ? master->reader().VendStatus(outcome) : 0;
}

VENDLINK_API uint32_t VENDLINK_CALL ReaderRevalueRequest(uint32_t amount) {
    auto master = mdb_master_or_fail();
    return master ? master->reader().RevalueRequest(amount) : 0;
}

VENDLINK_API uint32_t VENDLINK_CALL ReaderRevalueLimit(uint32_t *limit) {
    auto master = mdb_master_or_fail();
    return master ? master->reader().RevalueLimit(limit) : 0;
}

VENDLINK_API uint32_t VENDLINK_CALL ReaderFeatureEnable(uint32_t features) {
    auto master = mdb_master_or_fail();
    return master ? master->reader().FeatureEnable(features) : 0;
}

}  // extern "C"
