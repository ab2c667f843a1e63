/*
 * Takes a finished collection into memory and compares two such copies with test assertions.
 * public_collection keeps the raw files and, when the details can be read, the record and its
 * fields as JSON text. expect_same_collection then goes from the file listing to file bytes,
 * single fields and whole details buffers. The uuid differs from run to run, so it is left out or
 * made equal in each of these steps.
 */
#include "tests/support/public_collection.h"

#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include "common/cloud/attribute_value_json.h"
#include "common/storage/collection_details.h"
#include "common/storage/collection_files.h"
#include "tests/support/file_contents.h"

namespace telmora::test {

namespace {

// The record's details buffer with another uuid.
std::string details_with_uuid(const TMCMetadata& record, const std::string& uuid) {
    // Works on a copy, so the caller's record keeps its own uuid.
    TMCMetadata renamed = record;
    renamed.uuid = uuid;
    flatbuffers::FlatBufferBuilder builder;
    renamed.to_flatbuffer(builder);
    return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
}

}  // namespace

PublicCollection public_collection(const std::filesystem::path& folder, const std::string& id) {
    PublicCollection taken;
    taken.files = folder_snapshot(folder);
    const auto details = read_collection_details(tmc_path(folder.string(), id), nullptr);
    // The files are kept even if the details do not read. The record then stays null, and
    // expect_same_collection checks for that before it uses it.
    if (!details || !details->metadata) return taken;
    taken.record = details->metadata;
    AttributeMap item;
    taken.record->to_item(item);
    for (const auto& [name, value] : item) taken.fields[name] = cloud::attribute_to_json(*value).dump();
    return taken;
}

// The first assertions are fatal because later lines dereference both records. A fatal failure
// leaves only this function; the calling test goes on unless it checks for it.
void expect_same_collection(const PublicCollection& reference, const PublicCollection& run, const std::string& id) {
    ASSERT_TRUE(reference.files.count(id + ".tmc") && reference.files.count(id + "-0.tms"))
        << "no reference collection";
    ASSERT_TRUE(reference.record) << "the reference details do not read";
    ASSERT_TRUE(run.record) << "the details do not read";
    const auto names = [](const PublicCollection& c) {
        std::vector<std::string> listed;
        for (const auto& [name, bytes] : c.files) listed.push_back(name);
        return listed;
    };
    EXPECT_EQ(names(run), names(reference)) << "the public folder's listing";
    for (const auto& [name, bytes] : reference.files) {
        // Both files contain the run's own uuid. The details are compared below through their
        // fields and buffers, the uuid file against its own record.
        if (name == id + ".tmc" || name == id + ".uuid") continue;
        const auto it = run.files.find(name);
        if (it == run.files.end()) continue;  // reported by the listing
        // Comparing inside EXPECT_TRUE keeps whole binary files out of the failure message; the
        // two sizes are printed instead.
        EXPECT_TRUE(it->second == bytes) << name << " differs: " << it->second.size() << " bytes vs " << bytes.size();
    }
    for (const auto& [field, value] : reference.fields) {
        if (field == "uuid") continue;
        const auto it = run.fields.find(field);
        EXPECT_EQ(it == run.fields.end() ? std::string("(missing)") : it->second, value) << "details field " << field;
    }
    // Both records are serialized anew with the reference's uuid, so any byte that still differs
    // comes from another field.
    EXPECT_TRUE(details_with_uuid(*run.record, reference.record->uuid) ==
                details_with_uuid(*reference.record, reference.record->uuid))
        << "the details differ in more than their uuid";
    // Must be fatal, since at() below would throw for a missing file. The comparison is exact:
    // even a trailing newline in the uuid file would fail it.
    ASSERT_TRUE(run.files.count(id + ".uuid"));
    EXPECT_EQ(run.files.at(id + ".uuid"), run.record->uuid) << "the uuid file names the details' uuid";
}

}  // namespace telmora::test
