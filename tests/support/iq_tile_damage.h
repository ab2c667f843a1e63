#pragma once
// Damage done to a stored IQ tile, as one bad byte on a disk leaves it: the tile still
// decodes, to other samples.

#include <filesystem>
#include <string>

#include "common/storage/tel_metadatum.h"

namespace telmora::test {

// Changes one byte of the scale (the log-magnitude mapping) of the IQ tile `tile` indexes
// in the collection's data file in `public_dir`. Throws std::runtime_error when the bytes
// there are no IQ tile or the tile stores no scale.
void change_iq_tile_scale(const std::filesystem::path& public_dir, const std::string& basename,
                          const IQMetadatum& tile);

}  // namespace telmora::test
