#pragma once
// One job at a time per preparation folder: two jobs on one folder would both write every
// stage's files, and one of them would only fail at its very end, on a hash that does not
// match. A job holds an exclusive flock on the folder's "job.lock" file from before its
// first write until it ends; a second job is refused at once with a message that names the
// holder's process, which the holder writes into the file. flock belongs to the open file,
// so two jobs of one process exclude each other too, and the kernel drops it when the
// holder dies (even by kill -9): a file left behind is simply unlocked.

#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/owned_descriptor.h"

namespace telmora {

// Thrown when another job holds the folder's lock. The text is "Another job (process
// {pid}, {program}) is using the preparation folder {folder}; wait for it to end or stop it".
class PrepFolderBusy : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PrepFolderLock {
public:
    static constexpr const char* kFileName = "job.lock";

    // Takes the lock of `prep_folder`, made when missing, and writes this process's id and
    // program name into the lock file. Throws PrepFolderBusy when another job holds it,
    // without changing any file; NotARegularFile when the lock file's name holds something
    // else; std::runtime_error naming the file when it has more than one name (a hard link
    // to another file, which is left as it is) and for any other failure.
    explicit PrepFolderLock(const std::filesystem::path& prep_folder);
    // Removes the lock file and releases the lock.
    ~PrepFolderLock();
    PrepFolderLock(const PrepFolderLock&) = delete;
    PrepFolderLock& operator=(const PrepFolderLock&) = delete;

private:
    std::filesystem::path path_;
    OwnedDescriptor fd_;
};

}  // namespace telmora
