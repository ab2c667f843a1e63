/*
 * Decides whether stage-1 fragments can serve as the merged files unchanged, then checks and
 * renames them. plan() replays the merger's placement arithmetic over the index and fills the
 * tile, record and length lists that checkTiles() and move() work from, so those two need a plan
 * that returned true. Files are looked up under their fragment name first and their placed name
 * second, which lets a half-finished move be planned, checked and completed like a fresh one.
 */
#include "server/pipeline/merge/fragment_move.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

#include <fmt/format.h>

#include "common/storage/collection_files.h"

namespace telmora {

namespace fs = std::filesystem;

namespace {

// The four keys of a record in merged order: third, fourth, time, frequency.
using SortKey = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>;

// What plan() needs from a record of either kind: its place in merged order, and where its bytes
// lie with their digest.
struct Entry {
    SortKey key;
    TileSpan span;
};

// Puts the keys in comparison order, so that one tuple comparison serves both kinds. The outer
// keys decide first: a tile with keys (1, 0, 9, 9) comes before one with (2, 0, 0, 0).
Entry entry_of(FragmentMove::Kind kind, const MetadatumRecord& record) {
    if (kind == FragmentMove::Kind::Spectrogram) {
        const auto m = TelMetadatum::from_record(record);
        return {{m->tz, m->fz, m->ti, m->fi}, {m->file, m->startBytes, m->sizeBytes, m->hash}};
    }
    const auto m = IQMetadatum::from_record(record);
    return {{m->fes, m->ci, m->ti, m->fi}, {m->file, m->startBytes, m->sizeBytes, m->hash}};
}

// A rename cannot cross file systems. A path that cannot be examined counts as a different device,
// which makes plan() keep the merge.
bool same_device(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

}  // namespace

FragmentMove::FragmentMove(Kind kind, std::string inputDir, std::string outputDir, std::string basename,
                           std::uint64_t dataFileLimit)
    : kind_(kind),
      inputDir_(std::move(inputDir)),
      outputDir_(std::move(outputDir)),
      basename_(std::move(basename)),
      dataFileLimit_(dataFileLimit) {}

std::string FragmentMove::fragmentDataPath(std::uint64_t n) const {
    return kind_ == Kind::Spectrogram ? tms_path(inputDir_, basename_, n, true) : iqs_path(inputDir_, basename_, n, true);
}

std::string FragmentMove::placedDataPath(std::uint64_t n) const {
    return kind_ == Kind::Spectrogram ? tms_path(outputDir_, basename_, n, false)
                                      : iqs_path(outputDir_, basename_, n, false);
}

std::string FragmentMove::fragmentIndexPath() const {
    return kind_ == Kind::Spectrogram ? tmm_path(inputDir_, basename_, true) : iqm_path(inputDir_, basename_, true);
}

std::string FragmentMove::placedIndexPath() const {
    return kind_ == Kind::Spectrogram ? tmm_path(outputDir_, basename_, false) : iqm_path(outputDir_, basename_, false);
}

std::string FragmentMove::indexPath() const {
    // The index moves last: while it is still a fragment, it is the one to read.
    const std::string fragment = fragmentIndexPath();
    if (fs::exists(fragment)) return fragment;
    const std::string placed = placedIndexPath();
    // With neither file present the fragment path is returned, so a caller's failed read names the
    // place where the index was expected.
    return fs::exists(placed) ? placed : fragment;
}

// Also false when no index exists at all, because indexPath() then falls back to the fragment
// path.
bool FragmentMove::indexMoved() const {
    return indexPath() != fragmentIndexPath();
}

// The placed path is returned without a check that it exists; plan() finds a missing file when it
// measures the length.
std::string FragmentMove::dataPath(std::uint64_t n) const {
    const std::string fragment = fragmentDataPath(n);
    return fs::exists(fragment) ? fragment : placedDataPath(n);
}

// A refusal can come midway and leave the lists partly filled, so their contents count only after
// a return of true.
bool FragmentMove::plan(const std::vector<std::uint8_t>& indexBytes) {
    tiles_.clear();
    records_.clear();
    lengths_.clear();
    reason_.clear();
    // Stores the reason and yields false together, so no refusal below goes without an
    // explanation.
    const auto keep = [&](std::string why) {
        reason_ = std::move(why);
        return false;
    };
    if (indexBytes.empty()) return keep("the index is empty");
    if (indexBytes.size() % kMetadatumRecordBytes != 0) return keep("the index ends in a partial record");

    // Where the merger would append each tile: from position 0 of file 0, starting the next
    // file when a tile would make the current one reach the limit.
    std::uint64_t file = 0;
    std::uint64_t position = 0;
    SortKey previous{};
    for (std::size_t at = 0; at < indexBytes.size(); at += kMetadatumRecordBytes) {
        MetadatumRecord record{};
        std::copy_n(indexBytes.begin() + static_cast<std::ptrdiff_t>(at), kMetadatumRecordBytes, record.begin());
        const Entry entry = entry_of(kind_, record);
        // The comparison is strict, so equal keys are refused as well: the merger would blend or
        // drop such tiles rather than copy them. The first record has no predecessor to compare
        // with.
        if (at != 0 && !(previous < entry.key)) {
            return keep(fmt::format("record {} is not after the one before in merged order", at / kMetadatumRecordBytes));
        }
        previous = entry.key;
        // This must stay the same rule as Tile0Merger::reserveOutput. With a limit of 100, a
        // 40-byte tile after 60 bytes would reach the limit and goes to position 0 of the next
        // file; a 39-byte tile would still fit.
        if (position + entry.span.size >= dataFileLimit_) {
            ++file;
            position = 0;
        }
        if (entry.span.file != file || entry.span.start != position) {
            return keep(fmt::format("record {} does not lie where the merge would write it",
                                    at / kMetadatumRecordBytes));
        }
        position += entry.span.size;
        // Overwritten for each tile, so the value left at the end is the file's full length.
        lengths_[file] = position;
        tiles_.push_back(entry.span);
        records_.push_back(record);
    }
    // A merge begins with file 0 even when its first tile goes to file 1.
    if (lengths_.count(0) == 0) return keep("no tile lies in data file 0");

    for (const auto& [number, length] : lengths_) {
        const std::string path = dataPath(number);
        std::error_code ec;
        // The error_code form turns a missing data file into a refusal instead of an exception.
        const std::uintmax_t size = fs::file_size(path, ec);
        if (ec) return keep(fmt::format("data file {} cannot be measured: {}", path, ec.message()));
        // Extra bytes matter as much as missing ones: the merged file would hold the tiles and
        // nothing else.
        if (size != length) {
            return keep(fmt::format("data file {} holds {} bytes, its tiles {}", path, size, length));
        }
    }
    if (!same_device(fs::path(fragmentIndexPath()).parent_path().string(), outputDir_)) {
        return keep("the fragments and the merged files lie on different file systems");
    }
    return true;
}

// Each file number is resolved to its present location, so tiles already put in place by an
// interrupted run are checked too. The tile number in the outcome indexes tiles_ and records_
// alike.
bool FragmentMove::checkTiles(const std::atomic<bool>* stop, spdlog::logger& logger) const {
    const TileDigestCheck::Outcome checked =
        TileDigestCheck([this](std::uint64_t n) { return dataPath(n); }).run(tiles_, stop);
    const bool spectrogram = kind_ == Kind::Spectrogram;
    switch (checked.problem) {
        case TileDigestCheck::Problem::None:
            return true;
        case TileDigestCheck::Problem::Stopped:
            return false;
        case TileDigestCheck::Problem::Open:
            throw std::runtime_error(fmt::format("Unable to open fragment data file {}", checked.path));
        case TileDigestCheck::Problem::Range:
            throw std::runtime_error(
                fmt::format("Fragment index record of data file {}: {}", tiles_[checked.tile].file, checked.detail));
        case TileDigestCheck::Problem::Read:
            throw std::runtime_error(fmt::format("Failed to read {} bytes at {} from fragment data file {}",
                                                 tiles_[checked.tile].size, tiles_[checked.tile].start,
                                                 tiles_[checked.tile].file));
        // Leaves the switch for the shared reporting below, whose wording depends on the kind.
        case TileDigestCheck::Problem::Mismatch:
            break;
    }
    if (spectrogram) {
        logger.debug(".tms outputTelFromInput - hashes differed for {}", tileText(checked.tile));
        logger.error(".tms hashes differed");
    } else {
        logger.debug(".iqs - hashes differed for {}", tileText(checked.tile));
        logger.error(".iqs hashes differed");
    }
    throw std::runtime_error(fmt::format(
        ".{} changed between stage 1 and stage 2 processing. You must re-process with Force Clean enabled to "
        "delete the current state.",
        spectrogram ? "tms" : "iqs"));
}

// tiles_ and records_ grow together in plan(), so one number names the same tile in both.
std::string FragmentMove::tileText(std::size_t tile) const {
    if (kind_ == Kind::Spectrogram) return TelMetadatum::from_record(records_.at(tile))->key_string();
    return IQMetadatum::from_record(records_.at(tile))->key_string();
}

void FragmentMove::move(const std::function<void()>& afterStep) const {
    const auto rename = [&](const std::string& from, const std::string& to) {
        std::error_code ec;
        // An existing file at the target is replaced, as POSIX rename does.
        fs::rename(from, to, ec);
        if (ec) throw std::runtime_error(fmt::format("Failed to move {} to {}: {}", from, to, ec.message()));
        if (afterStep) afterStep();
    };
    for (const auto& [number, length] : lengths_) {
        const std::string fragment = fragmentDataPath(number);
        // A fragment that is gone was moved by an earlier run, and plan() has already measured it
        // at its placed path. Calling move() again after completion therefore renames nothing.
        if (fs::exists(fragment)) rename(fragment, placedDataPath(number));
    }
    const std::string index = fragmentIndexPath();
    if (fs::exists(index)) rename(index, placedIndexPath());
}

}  // namespace telmora
