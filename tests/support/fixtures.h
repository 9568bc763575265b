// Shared fixture: a scripted USB backend installed for the test, pauses
// recorded instead of slept.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "device/pause.h"
#include "support/scripted_usb.h"

namespace vendlink::test {

class ScriptedTest : public ::testing::Test {
protected:
    void SetUp() override {
        backend_ = std::make_shared<ScriptedBackend>();
        scope_ = std::make_unique<BackendScope>(backend_);
        set_pause_hook_for_testing([this](unsigned ms) {
            // Not slept: the scripted boxes' clock moves on by the pause.
            advance_scripted_clock(std::chrono::milliseconds(ms));
            std::lock_guard lock(pause_mutex_);
            pauses_.push_back(ms);
        });
    }
    void TearDown() override {
        set_pause_hook_for_testing(nullptr);
        scope_.reset();
    }
    std::vector<unsigned> pauses() {
        std::lock_guard lock(pause_mutex_);
        return pauses_;
    }

    std::shared_ptr<ScriptedBackend> backend_;
    std::unique_ptr<BackendScope> scope_;
    std::mutex pause_mutex_;
    std::vector<unsigned> pauses_;
};

}  // namespace vendlink::test
