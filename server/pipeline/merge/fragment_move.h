#pragma once
// The stage-1 fragment files of one kind (spectrogram or IQ tiles) put in place of the
// merged files by renaming them, when a merge would only copy them byte for byte: every
// record names a tile found once, the records already stand in merged (key) order, and
// the tiles lie end to end from data file 0 exactly as the merger would append them.
//
// The move renames the data files one by one and the index last. Each rename is atomic,
// so after a kill at any moment every file is either still a fragment or already in
// place; a later run finds the index wherever it is and completes the move. Stage 1's
// files vouch for themselves through the index digest the stage-2 checkpoint holds and
// the tile digests the index holds, both checked before anything is moved.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "common/storage/tel_metadatum.h"
#include "server/pipeline/stage_support/tile_digest_check.h"

namespace telmora {

class FragmentMove {
public:
    enum class Kind { Spectrogram, IQ };

    FragmentMove(Kind kind, std::string inputDir, std::string outputDir, std::string basename,
                 std::uint64_t dataFileLimit);

    Kind kind() const { return kind_; }
    // The index: in the fragment folder, or in place when an earlier run moved it there.
    std::string indexPath() const;
    bool indexMoved() const;

    // Decides from the index's bytes (their digest already checked) and the data files'
    // lengths whether the fragments can be moved; false keeps the merge.
    bool plan(const std::vector<std::uint8_t>& indexBytes);
    // Why the last plan keeps the merge.
    const std::string& reason() const { return reason_; }

    // Reads every planned tile back on every core and checks its digest against its record,
    // as the merge checks a tile it copies; false when a stop request cut it short. Raises
    // the merge's errors for a tile that cannot be read or whose bytes changed.
    bool checkTiles(const std::atomic<bool>* stop, spdlog::logger& logger) const;
    // Where data file n is now: in the fragment folder, or in place once moved.
    std::string dataPath(std::uint64_t n) const;

    // Renames every data file not moved yet, then the index. `afterStep` runs after each
    // rename (tests look at the files there).
    void move(const std::function<void()>& afterStep = {}) const;

private:
    // The text of a planned tile's keys, for messages.
    std::string tileText(std::size_t tile) const;
    std::string fragmentDataPath(std::uint64_t n) const;
    std::string placedDataPath(std::uint64_t n) const;
    std::string fragmentIndexPath() const;
    std::string placedIndexPath() const;

    Kind kind_;
    std::string inputDir_;
    std::string outputDir_;
    std::string basename_;
    std::uint64_t dataFileLimit_;
    std::vector<TileSpan> tiles_;
    std::vector<MetadatumRecord> records_;
    // Length of every data file the tiles fill, by number.
    std::map<std::uint64_t, std::uint64_t> lengths_;
    std::string reason_;
};

}  // namespace telmora
