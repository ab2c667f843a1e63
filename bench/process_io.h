#pragma once
// This process's storage I/O counters (/proc/self/io): the bytes it has caused to be written
// to storage, whether the kernel writes them back now or later, and of those the bytes it
// dropped again before they were written back (a file truncated or removed meanwhile).

#include <cstdint>
#include <fstream>
#include <string>

namespace telmora::bench {

struct StorageWrites {
    std::uint64_t written = 0;
    std::uint64_t dropped = 0;

    StorageWrites operator-(const StorageWrites& before) const {
        return {written - before.written, dropped - before.dropped};
    }
};

inline StorageWrites storage_writes() {
    std::ifstream io("/proc/self/io");
    StorageWrites counters;
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "write_bytes:") counters.written = value;
        if (key == "cancelled_write_bytes:") counters.dropped = value;
    }
    return counters;
}

}  // namespace telmora::bench
