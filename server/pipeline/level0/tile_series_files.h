#pragma once
// The output files of a stage-1 tile writer: a numbered series of tile data files, each
// kept below a size limit, and one metadata file of 88-byte records with a running
// BLAKE3 digest. The files are emptied when the writer starts afresh, or cut back to the
// positions of a checkpoint when it resumes, so bytes of an interrupted run never
// survive into the output.

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "common/storage/hashing.h"
#include "common/storage/tel_metadatum.h"

namespace telmora {

// File names and message words of one kind of tile series.
struct TileSeriesNaming {
    const char* owner;     // class name used in messages, e.g. "Tile0Writer"
    const char* dataKind;  // "tms" or "iqs"
    const char* metaKind;  // "tmm" or "iqm"
    // Message when the next data file of a roll-over cannot be created; {} = its number.
    const char* rollOverFailure;
    std::string (*dataPath)(const std::string&, const std::string&, std::uint64_t, bool);
    std::string (*dataPathMkdirs)(const std::string&, const std::string&, std::uint64_t, bool);
    std::string (*metaPath)(const std::string&, const std::string&, bool);
    std::string (*metaPathMkdirs)(const std::string&, const std::string&, bool);
    // Check after every record that the metadata file on disk still is what was written.
    bool verifyRecords;
};

class TileSeriesFiles {
public:
    // A data file reaches this size only by rolling over to the next number.
    static constexpr std::uint64_t kDataFileLimit = std::uint64_t{1} << 31;

    // Creates the directory and opens (creating, not emptying) the first data file and
    // the metadata file in its "fragmented" sub-folder. Raises on failure.
    TileSeriesFiles(std::shared_ptr<spdlog::logger> logger, std::string directory, std::string basename,
                    std::uint64_t firstFileIndex, const TileSeriesNaming& naming);

    struct Placement {
        std::uint64_t file;   // data-file number
        std::uint64_t start;  // offset of the first byte in that file
    };

    // Appends one tile's bytes, starting the next data file first when this one would
    // reach the limit, and flushes them.
    Placement appendTile(const std::uint8_t* data, std::size_t size);

    // Appends and flushes one record and adds it to the running digest.
    void appendRecord(const MetadatumRecord& record);

    // Reopens the files at a checkpoint's positions (see the writers' loadCheckpoint),
    // checks the metadata prefix against `expectedHash` and cuts both files back to the
    // positions. Allowed once, before anything was written.
    void restore(const std::string& checkpointMetaPath, const std::string& checkpointDataPath,
                 std::uint64_t metaPosition, std::uint64_t dataPosition, std::uint64_t fileIndex,
                 const std::string& expectedHash);

    const std::string& directory() const { return directory_; }
    const std::string& basename() const { return basename_; }
    std::uint64_t fileIndex() const { return fileIndex_; }
    const std::string& dataPath() const { return dataPath_; }
    const std::string& metaPath() const { return metaPath_; }
    // Positions and digest as the files stand; a fresh series is emptied first.
    std::uint64_t dataPosition();
    std::uint64_t metaPosition();
    // Running BLAKE3 of the metadata file, as 64 lower-case hex digits.
    std::string metaHash();
    const Bytes32& digest() const { return digest_; }

    // Lowers the data-file limit (tests of the roll-over use a few kilobytes).
    void setDataFileLimit(std::uint64_t bytes) { dataFileLimit_ = bytes; }

private:
    enum class State { Pending, Writing };

    void startFresh();
    void ensureWriting();
    void removeDataFilesAfter(std::uint64_t fileIndex);
    [[noreturn]] void raiseMetaMismatch();

    std::shared_ptr<spdlog::logger> logger_;
    std::string directory_;
    std::string basename_;
    TileSeriesNaming naming_;
    std::uint64_t fileIndex_;
    std::string dataPath_;
    std::fstream dataFile_;
    std::uint64_t dataPosition_ = 0;
    std::string metaPath_;
    std::fstream metaFile_;
    std::uint64_t metaPosition_ = 0;
    Bytes32 digest_{};
    Blake3Hasher runningHash_;
    std::uint64_t nextWholeFileCheck_ = 0;
    State state_ = State::Pending;
    std::uint64_t dataFileLimit_ = kDataFileLimit;
};

}  // namespace telmora
