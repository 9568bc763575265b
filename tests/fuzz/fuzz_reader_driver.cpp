// The cashless reader driver (ReaderDriver) against scripted answers of
// the reader; the input's layout is in fuzz_master_bus.h.  Client calls
// (selector % 12): Reset, Enable, Info, Session, SessionComplete,
// Display, VendRequest, VendStatus, RevalueRequest, RevalueLimit,
// FeatureEnable, and the calls with a null address.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

#include "fuzz_master_bus.h"
#include "roles/mdb_master/reader_driver.h"

using namespace vendlink;

namespace {

std::function<void()> ParseCall(ReaderDriver &d, fuzz::Input &in) {
    switch (in.u8() % 12) {
        case 0: return [&d] { FUZZ_CHECK(d.Reset() == 1); };
        case 1: {
            const int32_t enable = static_cast<int32_t>(in.u32());
            return [&d, enable] { FUZZ_CHECK(d.Enable(enable) == 1); };
        }
        case 2:
            return [&d] {
                READER_INFO info{};
                FUZZ_CHECK(d.Info(&info) == 1);
            };
        case 3:
            return [&d] {
                READER_SESSION session{};
                d.Session(&session);
            };
        case 4: return [&d] { FUZZ_CHECK(d.SessionComplete() == 1); };
        case 5:
            return [&d] {
                // The display text is whatever the reader sent: copied
                // whole, it must stay within the record.
                READER_DISPLAY display;
                std::memset(&display, 0xA5, sizeof display);
                FUZZ_CHECK(d.Display(&display) == 1);
            };
        case 6: {
            const READER_VEND vend{in.u32(), in.u32()};
            return [&d, vend] { d.VendRequest(&vend); };
        }
        case 7: {
            const uint32_t outcome = in.u8() % 5;
            return [&d, outcome] {
                const uint32_t r = d.VendStatus(outcome);
                if (outcome > 2) FUZZ_CHECK(r == 0);
            };
        }
        case 8: {
            const uint32_t amount = in.u32();
            return [&d, amount] { d.RevalueRequest(amount); };
        }
        case 9:
            return [&d] {
                uint32_t limit = 0;
                d.RevalueLimit(&limit);
            };
        case 10: {
            const uint32_t features = in.u32();
            return [&d, features] { d.FeatureEnable(features); };
        }
        default:
            return [&d] {
                FUZZ_CHECK(d.Info(nullptr) == 0 && d.Session(nullptr) == 0);
                FUZZ_CHECK(d.Display(nullptr) == 0 && d.VendRequest(nullptr) == 0);
                FUZZ_CHECK(d.RevalueLimit(nullptr) == 0);
            };
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input in(data, size);
    fuzz::RunDriver<ReaderDriver>(in, kMdbReader, WM_READER_EVENT, 0, ParseCall);
    return 0;
}
