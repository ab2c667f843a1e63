// The job lock of a preparation folder: a second lock is refused with the holder's process
// named and no file changed, the lock is free again once its owner goes (even a process
// killed with -9), and a lock file's name holding anything but a regular file is refused.

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/prep_folder_lock.h"
#include "common/regular_file.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

// The refusal a second job meets while this test program holds the lock of `folder`.
std::string busy_text(const fs::path& folder, pid_t holder) {
    return fmt::format("Another job (process {}, {}) is using the preparation folder {}; wait for it to end or stop it",
                       holder, program_invocation_short_name, folder.string());
}

// The text of what a lock attempt on `folder` throws; nullopt when it takes the lock.
std::optional<std::string> refusal(const fs::path& folder) {
    try {
        PrepFolderLock lock(folder);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

class PrepFolderLockTest : public ::testing::Test {
protected:
    fs::path prep() const { return dir_ / "prep"; }
    fs::path lock_file() const { return prep() / PrepFolderLock::kFileName; }

    test::TempDir dir_;
};

TEST_F(PrepFolderLockTest, SecondLockIsRefusedNamingTheHolderAndChangesNothing) {
    std::optional<PrepFolderLock> first(std::in_place, prep());
    EXPECT_EQ(test::read_file_text(lock_file()), fmt::format("{} {}\n", getpid(), program_invocation_short_name));
    test::write_file_text(prep() / "collection.tmm", "tiles");
    const auto before = test::folder_snapshot(prep());

    try {
        PrepFolderLock second(prep());
        FAIL() << "a second lock was taken";
    } catch (const PrepFolderBusy& e) {
        EXPECT_EQ(std::string(e.what()), busy_text(prep(), getpid()));
    }
    EXPECT_EQ(test::snapshot_changes(before, test::folder_snapshot(prep())), "");

    first.reset();
    EXPECT_FALSE(fs::exists(lock_file())) << "the released lock leaves no file";
    EXPECT_EQ(refusal(prep()), std::nullopt) << "the lock is free once its owner goes";
    EXPECT_TRUE(fs::exists(prep() / "collection.tmm"));
}

TEST_F(PrepFolderLockTest, FileOfAHolderThatEndedIsTakenOver) {
    fs::create_directories(prep());
    test::write_file_text(lock_file(), "999999999 gone_job\n");
    {
        PrepFolderLock lock(prep());
        EXPECT_EQ(test::read_file_text(lock_file()), fmt::format("{} {}\n", getpid(), program_invocation_short_name));
    }
    EXPECT_FALSE(fs::exists(lock_file()));
}

TEST_F(PrepFolderLockTest, LockOfAProcessKilledWithSignalNineIsFreeAgain) {
    fs::create_directories(prep());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            PrepFolderLock lock(prep());
            for (;;) pause();
        } catch (...) {
        }
        _exit(1);
    }
    const std::string holder_line = fmt::format("{} {}\n", child, program_invocation_short_name);
    const bool held = test::wait_until([&] { return test::read_file_text(lock_file()) == holder_line; });
    EXPECT_TRUE(held) << "the child did not take the lock";
    if (held) {
        EXPECT_EQ(refusal(prep()), busy_text(prep(), child));
    }

    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    EXPECT_EQ(test::read_file_text(lock_file()), holder_line) << "a killed holder leaves its file";
    PrepFolderLock lock(prep());
    EXPECT_EQ(test::read_file_text(lock_file()), fmt::format("{} {}\n", getpid(), program_invocation_short_name));
}

// A lock file's name that holds something else is refused, and that thing is left as it was.
TEST_F(PrepFolderLockTest, LockFileNameHoldingAnythingButARegularFileIsRefused) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& at, const fs::path& elsewhere)> make;
        const char* kind;
    };
    const Case cases[] = {
        {"Directory", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, "a directory"},
        {"NamedPipe", [](const fs::path& at, const fs::path&) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); },
         "a named pipe"},
        {"LinkToARegularFile",
         [](const fs::path& at, const fs::path& elsewhere) {
             test::write_file_text(elsewhere, "kept");
             fs::create_symlink(elsewhere, at);
         },
         "a symbolic link"},
        {"DanglingLink",
         [](const fs::path& at, const fs::path& elsewhere) { fs::create_symlink(elsewhere / "absent", at); },
         "a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir place;
        const fs::path folder = place / "prep";
        fs::create_directories(folder);
        const fs::path elsewhere = place / "elsewhere";
        c.make(folder / PrepFolderLock::kFileName, elsewhere);
        const auto before = test::folder_snapshot(place.path());

        try {
            PrepFolderLock lock(folder);
            ADD_FAILURE() << "the lock was taken";
        } catch (const NotARegularFile& e) {
            EXPECT_EQ(std::string(e.what()), fmt::format("File {} is {}, not a regular file",
                                                         (folder / PrepFolderLock::kFileName).string(), c.kind));
        }
        EXPECT_EQ(test::snapshot_changes(before, test::folder_snapshot(place.path())), "");
        EXPECT_FALSE(fs::exists(elsewhere / "absent")) << "the link was followed";
    }
}

}  // namespace
}  // namespace telmora

namespace telmora {
namespace {

// A lock file that is a second name of another file (a hard link) is that file: the job
// would truncate it and write its line into it. It is refused, and the file is unchanged.
TEST(PrepFolderLockLinks, ALockFileWithASecondNameIsRefusedAndTheFileKept) {
    test::TempDir place;
    const fs::path folder = place / "prep";
    fs::create_directories(folder);
    const fs::path users_file = place / "thesis.txt";
    test::write_file_text(users_file, "a user's work\n");
    fs::create_hard_link(users_file, folder / PrepFolderLock::kFileName);
    const auto before = test::folder_snapshot(place.path());

    const std::optional<std::string> refused = refusal(folder);
    ASSERT_TRUE(refused.has_value()) << "the lock was taken";
    EXPECT_EQ(*refused, fmt::format("The lock file {} has 2 names: it is another file's too and is left as it is; "
                                    "remove it",
                                    (folder / PrepFolderLock::kFileName).string()));
    EXPECT_EQ(test::snapshot_changes(before, test::folder_snapshot(place.path())), "");
    EXPECT_EQ(test::read_file_text(users_file), "a user's work\n");
}

}  // namespace
}  // namespace telmora
