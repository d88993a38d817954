// Common test frame for code that runs on the kernel platform: virtual time,
// verifier violations collected instead of aborting, and a pool check at the
// end of every test.
#pragma once

#include "kernel/KernelSim.h"
#include "kernel/SettingsStore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <mutex>
#include <string>
#include <vector>

class KernelFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ksim::SetClock(&clock);
        ksim::SetViolationHandler([this](const ksim::Violation& v) {
            std::lock_guard<std::mutex> g(violationMutex);
            violations.push_back(v.rule);
            messages.push_back(v.rule + ": " + v.message);
        });
        ksim::ClearDebugLog();
        // Each test has a settings store of its own, never the user's.
        char directory[] = "/tmp/koralin-test-state-XXXXXX";
        ASSERT_NE(mkdtemp(directory), nullptr);
        stateDirectory = directory;
        ksim::SetStateDirectory(stateDirectory);
        poolAtStart = ksim::PoolOutstanding();
    }

    void TearDown() override {
        EXPECT_EQ(ksim::PoolOutstanding(), poolAtStart) << ksim::PoolReport();
        EXPECT_EQ(ksim::ExtendedStateSavesOutstanding(), 0u) << "an extended-state save never restored";
        std::vector<std::string> unexpected = TakeViolations();
        EXPECT_TRUE(unexpected.empty()) << "verifier: " << (messages.empty() ? "" : messages.front());
        ksim::SetViolationHandler(nullptr);
        ksim::SetClock(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(stateDirectory, ignored);
        ksim::SetStateDirectory("");
    }

    // Violations so far, cleared (a test that provokes one takes it here).
    std::vector<std::string> TakeViolations() {
        std::lock_guard<std::mutex> g(violationMutex);
        std::vector<std::string> v;
        v.swap(violations);
        return v;
    }

    ksim::VirtualClock clock;
    std::mutex violationMutex;
    std::vector<std::string> violations;
    std::vector<std::string> messages;  // rule and text, for failure output
    uint64_t poolAtStart = 0;
    std::string stateDirectory;
};
