#pragma once
// A configuration of its own for each dialog test: a fresh share directory, the
// defaults published, and the loggers the logins write to.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "common/config.h"
#include "common/logging.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora::test {

class DialogConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_test_loggers();
        setenv("TELMORA_SHARE", share_.path().c_str(), 1);
        config_error.clear();
        Config::release_instance();
        Config::create_instance();
        ASSERT_EQ(config_error, "");
    }

    void TearDown() override {
        Config::release_instance();
        unsetenv("TELMORA_SHARE");
    }

    static YAML::Node config_file() { return YAML::LoadFile(Config::config_file_path().string()); }
    static std::string config_text() { return read_file_text(Config::config_file_path()); }

    TempDir share_;
};

}  // namespace telmora::test
