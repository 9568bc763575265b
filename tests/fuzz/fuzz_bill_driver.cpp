// The bill validator driver (BillDriver) against scripted answers of the
// validator; the input's layout is in fuzz_master_bus.h.  Client calls
// (selector % 8): Reset, Info, Enable, Escrow, Status, FeatureEnable, and
// the calls with a null address.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "fuzz_master_bus.h"
#include "roles/mdb_master/bill_driver.h"

using namespace vendlink;

namespace {

std::function<void()> ParseCall(BillDriver &d, fuzz::Input &in) {
    switch (in.u8() % 8) {
        case 0: return [&d] { FUZZ_CHECK(d.Reset() == 1); };
        case 1:
            return [&d] {
                BILL_INFO info{};
                FUZZ_CHECK(d.Info(&info) == (d.Present() ? 1u : 0u));
            };
        case 2: {
            const uint32_t bills = in.u32(), escrow = in.u32();
            return [&d, bills, escrow] { FUZZ_CHECK(d.Enable(bills, escrow) == 1); };
        }
        case 3: {
            const int32_t accept = static_cast<int32_t>(in.u32());
            return [&d, accept] { FUZZ_CHECK(d.Escrow(accept) == 1); };
        }
        case 4:
            return [&d] {
                BILL_STATUS status{};
                FUZZ_CHECK(d.Status(&status) == 1);
                // A bill's type and routing, or 255 (no bill) beside a status byte.
                FUZZ_CHECK(status.nBillType <= 15 || status.nBillType == 255);
                FUZZ_CHECK(status.nRouting <= 7 && status.nStatusCode <= 0xFF);
            };
        case 5: {
            const uint32_t features = in.u32();
            return [&d, features] { d.FeatureEnable(features); };
        }
        default:
            return [&d] { FUZZ_CHECK(d.Info(nullptr) == 0 && d.Status(nullptr) == 0); };
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input in(data, size);
    fuzz::RunDriver<BillDriver>(in, kMdbBill, WM_BILL_EVENT, fuzz::kUserData, ParseCall);
    return 0;
}
