// The coin changer driver (ChangerDriver) against scripted answers of the
// changer; the input's layout is in fuzz_master_bus.h.  Client calls
// (selector % 12): Reset, Info, Enable, Funds, Deduct, Refund, Dispense,
// Payout, FeatureEnable, TubeStatus, DiagnosticStatus, and the calls with
// a null address.  Deduct and Refund made between two cycles must move
// the balance by exactly their amount.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "fuzz_master_bus.h"
#include "roles/mdb_master/changer_driver.h"

using namespace vendlink;

namespace {

uint32_t Balance(const ChangerDriver &d) {
    uint32_t funds = 0;
    return d.Funds(&funds) ? funds : 0;
}

std::function<void()> ParseCall(ChangerDriver &d, fuzz::Input &in) {
    switch (in.u8() % 12) {
        case 0: return [&d] { FUZZ_CHECK(d.Reset() == 1); };
        case 1:
            return [&d] {
                ACCEPTOR_INFO info{};
                if (d.Info(&info)) FUZZ_CHECK(d.Ready());
            };
        case 2: {
            const ACCEPTOR_ENABLE e{in.u32(), in.u32()};
            return [&d, e] { FUZZ_CHECK(d.Enable(&e) == 1); };
        }
        case 3:
            return [&d] {
                uint32_t funds = 0;
                FUZZ_CHECK(d.Funds(&funds) == (d.Ready() ? 1u : 0u));
            };
        case 4: {
            const uint32_t amount = in.u32() >> (in.u8() % 32);
            return [&d, amount] {
                const uint32_t before = Balance(d);
                if (d.Deduct(amount)) FUZZ_CHECK(Balance(d) == before - amount && amount <= before);
                else FUZZ_CHECK(Balance(d) == before);
            };
        }
        case 5: {
            const uint32_t amount = in.u32() >> (in.u8() % 32);
            return [&d, amount] {
                const uint32_t before = Balance(d);
                if (d.Refund(amount)) FUZZ_CHECK(Balance(d) == before + amount && before + amount >= before);
                else FUZZ_CHECK(Balance(d) == before);
            };
        }
        case 6: {
            const uint32_t type = in.u8() % 20, count = in.u8() % 20;
            return [&d, type, count] { FUZZ_CHECK(d.Dispense(type, count) == (type <= 15 && count <= 15)); };
        }
        case 7: return [&d] { d.Payout(); };
        case 8: {
            const uint32_t features = in.u32();
            return [&d, features] { d.FeatureEnable(features); };
        }
        case 9: return [&d] { FUZZ_CHECK(d.TubeStatus() == 1); };
        case 10:
            return [&d] {
                ACCEPTOR_DIAGNOSTIC diag{};
                FUZZ_CHECK(d.DiagnosticStatus(&diag) == 1);
            };
        default:
            return [&d] {
                FUZZ_CHECK(d.Info(nullptr) == 0 && d.Enable(nullptr) == 0);
                FUZZ_CHECK(d.Funds(nullptr) == 0 && d.DiagnosticStatus(nullptr) == 0);
            };
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input in(data, size);
    fuzz::RunDriver<ChangerDriver>(in, kMdbChanger, WM_ACCEPTOR_EVENT, fuzz::kUserData, ParseCall);
    return 0;
}
