// A fixture for end-to-end tests: the real firmware in an emulated box (with
// its fault checks on) inside a simulated vending machine, the box plugged
// into the library's USB layer as its only box.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include <unistd.h>

#include "device/module_resource.h"
#include "device/usb_device.h"
#include "device/usb_registry.h"
#include "engine/global_atom.h"
#include "support/own_atom_table.h"
#include "sim/box/emulated_backend.h"
#include "sim/box/emulated_box.h"
#include "sim/machine/emulated_machine.h"
#include "vendlink.h"

namespace vendlink::sim::test {

// Waits (the box keeps its own time, paced by the wall clock) until `done`
// holds or the limit passes.
inline bool eventually(const std::function<bool()> &done,
                       std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs `fn` however the scope ends - a failed assertion returns early, and
// roles must stop before the boxes and the bus they use go away.
class OnExit {
public:
    explicit OnExit(std::function<void()> fn) : fn_(std::move(fn)) {}
    ~OnExit() { fn_(); }
    OnExit(const OnExit &) = delete;
    OnExit &operator=(const OnExit &) = delete;

private:
    std::function<void()> fn_;
};

using vendlink::test::OwnAtomTable;

class MachineTest : public ::testing::Test {
protected:
    // Builds the box and its machine; skips the test when the build
    // carries no firmware image.
    void build(const MachineOptions &options) {
        if (find_module_resource(kFirmwareResourceType, kFirmwareResourceId).size() < 7168)
            GTEST_SKIP() << "this build carries no firmware image";
        EmulatedBox::Options o;
        o.overrun_check = true;
        o.stop_on_fault = true;
        box_ = std::make_shared<EmulatedBox>(o);
        machine_ = std::make_unique<EmulatedMachine>(box_, options);
        ASSERT_EQ(machine_->error(), "");
        auto backend = std::make_shared<EmulatedBackend>();
        backend->add_box(box_);
        usb::install_backends({backend});
        ASSERT_TRUE(box_->wait_listed(VENDLINK_PRODUCT_LOADER, std::chrono::seconds(10)));
    }
    void TearDown() override {
        host_.Close();
        usb::install_backends({});
        if (box_) {
            EXPECT_EQ(box_->fault().kind, Fault::none) << box_->fault().what;
        }
        machine_.reset();
    }

    // The host's own handle on the box, for link packets straight to the
    // firmware.
    void open_host() { ASSERT_TRUE(host_.Open(0, 0)); }
    // Selects `mode` and waits until the firmware shows it.
    void select(uint8_t mode) {
        const uint8_t cmd[] = {LINK_CMD_SELECT_MODE, mode};
        ASSERT_TRUE(host_.BulkWrite(0, cmd, 2));
        ASSERT_EQ(modes() & mode, mode);
    }
    // The modes the firmware runs, from its status reply.
    uint8_t modes() {
        const uint8_t status[] = {LINK_CMD_STATUS};
        uint8_t buf[64];
        uint32_t n = 0;
        if (!host_.BulkWrite(0, status, 1) || !host_.BulkRead(0, buf, &n) || n != 5) {
            ADD_FAILURE() << "no status reply";
            return 0xFF;
        }
        return buf[0];
    }

    OwnAtomTable atoms_;
    std::shared_ptr<EmulatedBox> box_;
    std::unique_ptr<EmulatedMachine> machine_;
    CUSBDevice host_;
};

}  // namespace vendlink::sim::test
