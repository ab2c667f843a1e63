/*
 * Makes a uniquely named folder on construction and deletes it with its contents on destruction.
 */
#include "tests/support/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace telmora::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "telmora-test-XXXXXX").string();
    // mkdtemp writes the name it chose over the X's in this buffer, so the string holds the real
    // path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("Cannot create temporary folder " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;  // a destructor must not throw; a leftover folder is harmless
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace telmora::test
