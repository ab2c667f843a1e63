// The one writer of small files: whatever is planted at the temporary name that writers
// used to share is left alone, a link is never written through, and a failure says which
// step failed without leaving a temporary file behind.

#include "common/storage/atomic_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/file_contents.h"
#include "tests/support/named_pipe.h"
#include "tests/support/temp_dir.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

// Calls write_text_atomically on real folders, then looks at the target, at what lies beside it
// and at a file the write had no business touching. The result object names the temporary file
// used and, on failure, the step and the system's reason, and the tests hold these against what is
// on disk. The pattern under test is a new temporary in the target's folder that is renamed over
// the target.
const std::string kNew = "new content\n";
// Content of the file that planted links point to. Any change to it shows that a write went
// through a link.
const std::string kUsers = "the user's own file\n";

// Names in `folder` ending in ".tmp" other than `planted`.
std::vector<std::string> temporaries(const fs::path& folder, const fs::path& planted = {}) {
    // Whole paths are compared, so `planted` must be built from the same `folder`. The default
    // empty path matches no entry, and subfolders are not searched.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path() != planted && entry.path().extension() == ".tmp") names.push_back(entry.path().string());
    }
    return names;
}

struct Planted {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& users_file)> plant;
    // The type of the planted entry itself, not of what a link leads to.
    fs::file_type kind;
};

void PrintTo(const Planted& p, std::ostream* os) { *os << p.name; }

class AtTheOldTemporaryName : public testing::TestWithParam<Planted> {};

TEST_P(AtTheOldTemporaryName, IsLeftAloneAndTheFileIsReplaced) {
    const Planted& p = GetParam();
    test::TempDir dir;
    // A subfolder, so that users_file lies outside the folder that is searched for temporaries.
    const fs::path folder = dir / "share";
    fs::create_directories(folder);
    const fs::path target = folder / "telmora_config.yml";
    const fs::path users_file = dir / "users_file.txt";
    test::write_file_text(target, "old\n");
    test::write_file_text(users_file, kUsers);
    // Appended as text, giving telmora_config.yml.tmp. Replacing the extension would give
    // telmora_config.tmp, a different name.
    const fs::path planted = target.string() + ".tmp";
    p.plant(planted, users_file);

    const AtomicWriteResult result = write_text_atomically(target.string(), kNew);
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_EQ(test::read_file_text(target), kNew);
    // symlink_status does not follow links, so a target that had become a link to a regular file
    // would fail here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(test::read_file_text(users_file), kUsers);
    // Also works for the dangling link, which a check that follows links would report as absent.
    EXPECT_EQ(fs::symlink_status(planted).type(), p.kind);
    EXPECT_NE(result.temp_path, planted.string());
    EXPECT_TRUE(result.temp_path.ends_with(".tmp")) << result.temp_path;
    EXPECT_TRUE(temporaries(folder, planted).empty());
}

// Opening a pipe for writing waits until there is a reader, so a writer that used the planted name
// would hang in the NamedPipe case and not fail neatly. The dangling link points at a name that is
// not created.
INSTANTIATE_TEST_SUITE_P(
    Kinds, AtTheOldTemporaryName,
    testing::Values(Planted{"SymbolicLink", [](const fs::path& at, const fs::path& users) { fs::create_symlink(users, at); },
                            fs::file_type::symlink},
                    Planted{"DanglingLink",
                            [](const fs::path& at, const fs::path& users) { fs::create_symlink(users.string() + ".absent", at); },
                            fs::file_type::symlink},
                    Planted{"NamedPipe", [](const fs::path& at, const fs::path&) { test::make_named_pipe(at); },
                            fs::file_type::fifo},
                    Planted{"Directory", [](const fs::path& at, const fs::path&) { fs::create_directory(at); },
                            fs::file_type::directory}),
    [](const testing::TestParamInfo<Planted>& info) { return std::string(info.param.name); });

TEST(AtomicFile, ALinkAtTheTargetIsReplacedNotFollowed) {
    test::TempDir dir;
    const fs::path users_file = dir / "users_file.txt";
    test::write_file_text(users_file, kUsers);
    const fs::path target = dir / "tag.tmt";
    fs::create_symlink(users_file, target);
    ASSERT_TRUE(write_text_atomically(target.string(), kNew).ok());
    // A rename replaces the directory entry, so the link goes and the file it pointed to keeps its
    // content.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(test::read_file_text(target), kNew);
    EXPECT_EQ(test::read_file_text(users_file), kUsers);
}

TEST(AtomicFile, EveryWriteHasATemporaryOfItsOwn) {
    test::TempDir dir;
    const fs::path target = dir / "file";
    const auto first = write_text_atomically(target.string(), "1");
    const auto second = write_text_atomically(target.string(), "2");
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_NE(first.temp_path, second.temp_path);
    // The temporary has to share the target's folder because a rename cannot cross file systems.
    EXPECT_EQ(fs::path(first.temp_path).parent_path(), dir.path());
    EXPECT_TRUE(first.temp_path.starts_with(target.string() + ".")) << first.temp_path;
}

TEST(AtomicFile, TheModeIsSetAtCreation) {
    test::TempDir dir;
    const fs::path target = dir / "x.key";
    ASSERT_TRUE(write_text_atomically(target.string(), "secret", 0600).ok());
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    // The mask drops the file type bits. 0600 grants nothing to group or others, so an ordinary
    // umask takes nothing away and the comparison can be exact.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(AtomicFile, AFailureSaysWhichStepFailedAndLeavesNoTemporary) {
    test::TempDir dir;
    struct Case {
        const char* name;
        fs::path target;
        std::function<void()> prepare;
        AtomicWriteStep step;
        // Ends in a dot because the temporary's name continues there with a part that differs on
        // each write.
        std::string message_start;
    };
    const fs::path in_missing = dir / "missing" / "file";
    const fs::path over_folder = dir / "folder";
    // The first case cannot create its temporary, as the parent folder is absent. The second
    // creates and fills one but fails at the rename, since a regular file cannot replace a
    // directory.
    const Case cases[] = {
        {"missing folder", in_missing, [] {}, AtomicWriteStep::Open, "cannot create " + in_missing.string() + "."},
        {"a folder with files at the target", over_folder,
         [&] {
             fs::create_directories(over_folder);
             test::write_file_text(over_folder / "inside", "x");
         },
         AtomicWriteStep::Rename,
         "cannot rename " + over_folder.string() + "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        const AtomicWriteResult result = write_text_atomically(c.target.string(), kNew);
        EXPECT_EQ(result.failed_step, c.step);
        EXPECT_TRUE(result.message().starts_with(c.message_start)) << result.message();
        EXPECT_NE(result.message().find(result.error), std::string::npos) << result.message();
        // The temporary of the second case would lie here, beside its target. The first case has
        // no folder in which one could stay.
        EXPECT_TRUE(temporaries(dir.path()).empty());
    }
    // The failed rename must leave the folder's content as it was.
    EXPECT_EQ(test::read_file_text(over_folder / "inside"), "x");
}

}  // namespace
}  // namespace telmora
