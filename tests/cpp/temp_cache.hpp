// A test fixture whose tests each get a cache directory of their own, named for the test and the
// process, pointed to by MORVEX_CACHE_PATH and removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class TempCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("morvex-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        ::setenv("MORVEX_CACHE_PATH", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("MORVEX_CACHE_PATH");
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
};
