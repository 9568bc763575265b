#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "device/device_management.h"
#include "device/module_resource.h"
#include "engine/atom_names.h"
#include "engine/global_atom.h"
#include "support/fixtures.h"
#include "support/own_atom_table.h"
#include "vendlink.h"

using namespace vendlink;
using namespace vendlink::test;

namespace {

class DeviceManagement : public ScriptedTest {
protected:
    void SetUp() override {
        ScriptedTest::SetUp();
        image_.assign(65536, 0xAA);
        for (size_t i = 0; i < 0x1C00; ++i) image_[i] = static_cast<uint8_t>(i);
        override_module_resource_for_testing(kFirmwareResourceType, kFirmwareResourceId, image_);
        EngineSetLastError(0);
    }
    void TearDown() override {
        clear_module_resource_overrides_for_testing();
        ScriptedTest::TearDown();
    }
    size_t downloads(const ScriptedBox &box) {
        size_t n = 0;
        for (const auto &c : box.controls())
            if (c.value == 0x7F92 && c.data == Bytes{1}) ++n;
        return n;
    }
    std::vector<uint8_t> image_;
};

}  // namespace

TEST_F(DeviceManagement, ProbeCountsAttemptsAndPausesAfterEachFailure) {
    EXPECT_FALSE(ProbeFirmware(0, 3));
    EXPECT_EQ(pauses(), (std::vector<unsigned>{500, 500, 500}));
    EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_NO_DEVICE);

    pauses_.clear();
    EngineSetLastError(0);
    EXPECT_FALSE(ProbeFirmware(0, 0));
    EXPECT_TRUE(pauses().empty());
    EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_NO_DEVICE);

    auto box = backend_->add_box(0x1002);
    install_firmware_model(*box, true);
    box->fail(Op::write, usb::Result::stall, 2, 0x01);
    EXPECT_TRUE(ProbeFirmware(0, 5));
    EXPECT_EQ(pauses().size(), 2u);
    EXPECT_EQ(box->writes(0x01).back(), Bytes{1});
    EXPECT_EQ(box->open_devices(), 0);
}

TEST_F(DeviceManagement, DownloadTargetDoesNotReloadRunningFirmware) {
    auto box = backend_->add_box(0x1002);
    install_firmware_model(*box, true);
    EXPECT_EQ(DownloadTarget(0, 25), 1u);
    EXPECT_TRUE(box->controls().empty());
    EXPECT_EQ(box->writes(0x01).size(), 1u);
    EXPECT_TRUE(pauses().empty());
}

TEST_F(DeviceManagement, DownloadTargetWithNoBoxFailsWithoutWaitingOutTheAttempts) {
    EXPECT_EQ(DownloadTarget(0, 25), 0u);
    EXPECT_EQ(pauses().size(), 1u);  // the first probe's pause only
}

TEST_F(DeviceManagement, DownloadTargetLoadsAnUnprogrammedBox) {
    auto box = backend_->add_box(0x2235);
    auto fw = install_firmware_model(*box, false);
    EXPECT_EQ(DownloadTarget(0, 25), 1u);
    EXPECT_EQ(downloads(*box), 1u);
    EXPECT_EQ(fw->download_bytes, 0x1C00u);
    EXPECT_EQ(box->product_id(), 0x1002);
    EXPECT_EQ(0, std::memcmp(fw->memory, image_.data(), 0x1C00));
}

TEST_F(DeviceManagement, DownloadTargetWithZeroAttemptsLoadsButReportsNoDevice) {
    auto box = backend_->add_box(0x2235);
    install_firmware_model(*box, false);
    EXPECT_EQ(DownloadTarget(0, 0), 0u);
    EXPECT_EQ(downloads(*box), 1u);
    EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_NO_DEVICE);
}

TEST_F(DeviceManagement, DownloadTargetFailsWithoutAFirmwareImage) {
    clear_module_resource_overrides_for_testing();
    override_module_resource_for_testing(kFirmwareResourceType, kFirmwareResourceId, {});
    auto box = backend_->add_box(0x2235);
    install_firmware_model(*box, false);
    EXPECT_EQ(DownloadTarget(0, 3), 0u);
    EXPECT_TRUE(box->controls().empty());
}

TEST_F(DeviceManagement, DownloadTargetByProductIdLoadsEveryUnprogrammedBox) {
    auto plain = backend_->add_box(0x2235);
    install_firmware_model(*plain, false);
    auto wanted = backend_->add_box(0x2235);
    auto fw = install_firmware_model(*wanted, false);
    fw->eeprom[12] = 0x00;
    fw->eeprom[13] = 0x01;
    EXPECT_EQ(DownloadTarget(0x100, 10), 1u);
    EXPECT_EQ(downloads(*plain), 1u);
    EXPECT_EQ(downloads(*wanted), 1u);
    EXPECT_EQ(plain->product_id(), 0x1002);
    EXPECT_EQ(wanted->product_id(), 0x0100);
}

TEST_F(DeviceManagement, DownloadTargetWaitsForItsOwnBoxNotTheIndex) {
    // Box 0 is loaded; while it enumerates anew, index 0 names box 1.
    auto loaded = backend_->add_box(0x2235);
    auto fw = install_firmware_model(*loaded, false);
    auto other = backend_->add_box(0x1002);
    install_firmware_model(*other, true);
    EXPECT_EQ(DownloadTarget(0, 25), 1u);
    EXPECT_EQ(downloads(*loaded), 1u);
    EXPECT_TRUE(other->writes(0x01).empty());  // never probed in its place
    EXPECT_EQ(loaded->product_id(), 0x1002);
    EXPECT_TRUE(loaded->present());
    EXPECT_EQ(fw->modes, 0);
}

TEST_F(DeviceManagement, ResetTargetReturnsWithTheBoxBackAtItsIndex) {
    auto first = backend_->add_box(0x1002);
    auto fw = install_firmware_model(*first, true);
    fw->eeprom[12] = 0x01;
    fw->eeprom[13] = 0x01;
    fw->eeprom[14] = 0x00;
    fw->eeprom[15] = 0x00;
    auto second = backend_->add_box(0x1002);
    install_firmware_model(*second, true);
    first->set_reenumeration({std::chrono::milliseconds(0), std::chrono::milliseconds(1500)});
    EXPECT_EQ(ResetTarget(0), 1u);
    EXPECT_TRUE(first->present());
    EXPECT_EQ(first->product_id(), 0x0101);
    uint32_t id = 0;
    EXPECT_EQ(GetDeviceID(0, &id), 1u);
    EXPECT_EQ(id, 0x0101u);
    EXPECT_TRUE(second->writes(0x01).empty());
}

TEST_F(DeviceManagement, SetDeviceIdRefusesIdsThatHideTheBoxsState) {
    auto box = backend_->add_box(0x1002);
    install_firmware_model(*box, true);
    for (uint32_t id : {0x2235u, 0x00012235u, 0xFFFF2235u, 0x1002u, 0x12341002u}) {
        EngineSetLastError(0);
        EXPECT_EQ(SetDeviceID(0, id), 0u) << std::hex << id;
        EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_RESERVED_ID);
    }
    EXPECT_TRUE(box->writes(0x01).empty());
    for (uint32_t id : {0x0100u, 0xFFFFFFFFu, 0x22350000u, 0x10020101u})
        EXPECT_EQ(SetDeviceID(0, id), 1u) << std::hex << id;
}

TEST_F(DeviceManagement, GetDeviceCountCountsUpToTheFirstGap) {
    uint32_t count = 99;
    EXPECT_EQ(GetDeviceCount(&count), 0u);
    EXPECT_EQ(count, 0u);
    auto a = backend_->add_box(0x1002);
    auto b = backend_->add_box(0x2235);
    EXPECT_EQ(GetDeviceCount(&count), 1u);
    EXPECT_EQ(count, 2u);
    b->fail(Op::open, usb::Result::io);
    EXPECT_EQ(GetDeviceCount(&count), 1u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(GetDeviceCount(nullptr), 0u);
}

TEST_F(DeviceManagement, DeviceIdIsLittleEndianAtWordAddress12) {
    auto box = backend_->add_box(0x1002);
    auto fw = install_firmware_model(*box, true);
    uint32_t id = 0;
    EXPECT_EQ(GetDeviceID(0, &id), 1u);
    EXPECT_EQ(id, 0xFFFFFFFFu);  // blank EEPROM
    EXPECT_EQ(SetDeviceID(0, 0x101), 1u);
    EXPECT_EQ(box->writes(0x01).back(), (Bytes{6, 12, 4, 0x01, 0x01, 0x00, 0x00}));
    EXPECT_EQ(GetDeviceID(0, &id), 1u);
    EXPECT_EQ(box->writes(0x01).back(), (Bytes{5, 12, 4}));
    EXPECT_EQ(id, 0x101u);

    // The new product id is used from the next firmware start.
    EXPECT_EQ(ResetTarget(0), 1u);
    EXPECT_EQ(box->product_id(), 0x0101);
    EXPECT_EQ(GetDeviceID(257, &id), 1u);
    EXPECT_EQ(id, 0x101u);
}

TEST_F(DeviceManagement, EepromRepliesAreChecked) {
    auto box = backend_->add_box(0x1002);  // no firmware model: replies are scripted
    uint8_t buf[64];
    struct Case {
        Bytes reply;
        bool ok;
    } reads[] = {{{1, 0xAA, 0xBB, 0xCC, 0xDD}, true},
                 {{0, 0xAA, 0xBB, 0xCC, 0xDD}, false},  // status 0
                 {{1, 0xAA, 0xBB, 0xCC}, false},        // short
                 {{1, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}, false}};
    for (const auto &c : reads) {
        box->deliver(0x81, c.reply);
        EXPECT_EQ(ReadEeprom(0, 12, buf, 4), c.ok);
    }
    struct WriteCase {
        Bytes reply;
        bool ok;
    } writes[] = {{{1}, true}, {{0}, false}, {{1, 1}, false}};
    const uint8_t data[4] = {1, 2, 3, 4};
    for (const auto &c : writes) {
        box->deliver(0x81, c.reply);
        EXPECT_EQ(WriteEeprom(0, 12, data, 4), c.ok);
    }
    EXPECT_EQ(box->open_devices(), 0);
}

TEST_F(DeviceManagement, EepromLengthLimits) {
    auto box = backend_->add_box(0x1002);
    install_firmware_model(*box, true);
    uint8_t buf[64] = {};
    EXPECT_TRUE(ReadEeprom(0, 0, buf, 63));
    EXPECT_FALSE(ReadEeprom(0, 0, buf, 64));
    EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_BAD_LENGTH);
    EngineSetLastError(0);
    EXPECT_TRUE(WriteEeprom(0, 20, buf, 61));
    EXPECT_EQ(box->writes(0x01).back().size(), 64u);
    EXPECT_FALSE(WriteEeprom(0, 20, buf, 62));
    EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_BAD_LENGTH);
    // The firmware refuses writes below word address 10: no error code.
    EngineSetLastError(0);
    EXPECT_FALSE(WriteEeprom(0, 9, buf, 1));
    EXPECT_EQ(EngineGetLastError(), 0u);
}

TEST_F(DeviceManagement, GetDeviceIdWithoutFirmwareAnswerFails) {
    auto box = backend_->add_box(0x1002);
    box->fail(Op::read, usb::Result::timeout, 1, 0x81);
    uint32_t id = 7;
    EXPECT_EQ(GetDeviceID(0, &id), 0u);
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(GetDeviceID(3, &id), 0u);
}

TEST(EngineVersionTest, Words) {
    uint32_t v[2] = {};
    EXPECT_EQ(EngineVersion(v), 1u);
    EXPECT_EQ(v[0], 306u);
    EXPECT_EQ(v[1], 0x0007000Fu);
}

TEST(EngineResetTest, ClearsLeftoversOfIndexes256To263AndNothingElse) {
    const OwnAtomTable own_table("vendlink-test-reset-");
    // Another process takes two references per index and ends without
    // giving them back, as a client that exits without Destroy does.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (uint32_t index : {255u, 256u, 259u, 263u, 264u, 300u, 0u})
            for (int i = 0; i < 2; ++i)
                if (!atoms::add(master_atom_name(index))) _exit(1);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(atoms::count(master_atom_name(256)), 2u);

    EXPECT_EQ(EngineReset(), 1u);
    for (uint32_t index : {256u, 259u, 263u}) EXPECT_EQ(atoms::count(master_atom_name(index)), 0u);
    for (uint32_t index : {255u, 264u, 300u, 0u})
        EXPECT_EQ(atoms::count(master_atom_name(index)), 2u);
    EXPECT_EQ(EngineReset(), 1u);  // nothing left to clear is fine too
    EXPECT_EQ(master_atom_name(0), "Vendlink_MDBMaster_00000");
}
