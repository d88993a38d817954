// Every Win32 platform test runs with a runtime directory and a state
// directory of its own (removed after), so pipes, the registry and machine
// connections never touch the user's.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace koralintest {

class PrivateDirectories : public ::testing::Environment {
public:
    void SetUp() override {
        char base[] = "/tmp/koralin-win32-XXXXXX";
        base_ = ::mkdtemp(base);
        UseThem();
    }
    // Again, after a machine the test started pointed KORALIN_RUNTIME_DIR at its own.
    static void UseThem() {
        ::setenv("KORALIN_RUNTIME_DIR", (base_ + "/run").c_str(), 1);
        ::setenv("KORALIN_STATE_DIR", (base_ + "/state").c_str(), 1);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }
    static std::string Base() { return base_; }

private:
    static inline std::string base_;
};

inline ::testing::Environment* const g_privateDirectories =
    ::testing::AddGlobalTestEnvironment(new PrivateDirectories());

}  // namespace koralintest
