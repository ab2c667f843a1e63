#pragma once
// A share directory of its own for one test: TELMORA_SHARE points at a fresh
// folder, the configuration singleton is created there with an empty error text,
// and everything is undone when the owner goes.

#include <filesystem>
#include <functional>

#include "common/config_struct.h"
#include "tests/support/temp_dir.h"

namespace telmora::test {

class TestShare {
public:
    TestShare();
    ~TestShare();
    TestShare(const TestShare&) = delete;
    TestShare& operator=(const TestShare&) = delete;

    const std::filesystem::path& path() const { return dir_.path(); }

    // Publishes an edited record (and writes the configuration file).
    void configure(const std::function<void(ConfigStruct&)>& change);

    // Makes the record's only local backend a data directory "data" in the share
    // directory with its downloads, public and prep folders; returns the data path.
    std::filesystem::path use_local_data_directory(const std::string& name = "local");

private:
    TempDir dir_;
};

}  // namespace telmora::test
