#pragma once
// What a finalized collection leaves in a public folder, and the check that two runs of one
// job made the same collection.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "common/storage/tmc_metadata.h"

namespace telmora::test {

// Every file's bytes by name, and the collection details as a record and as fields named
// as in the collection item.
struct PublicCollection {
    std::map<std::string, std::string> files;
    std::shared_ptr<TMCMetadata> record;
    std::map<std::string, std::string> fields;
};

// The collection `id` in `folder`; without a record when its details do not read.
PublicCollection public_collection(const std::filesystem::path& folder, const std::string& id);

// Two runs of one job give the same collection: the same public files, each byte for byte,
// except the details and the uuid file, which carry each run's own uuid; the details agree
// field by field apart from it (the fields for the message, the buffers for the digits
// the fields' texts round away). Reports what differs as test failures.
void expect_same_collection(const PublicCollection& reference, const PublicCollection& run, const std::string& id);

}  // namespace telmora::test
