#pragma once
// Groups the archive's raw files into observed objects with their extents, and
// marks the files that earlier jobs used or that lie downloaded.

#include <memory>
#include <vector>

#include "server/archive/archive_marks.h"
#include "server/engine/oda_object.h"

namespace telmora {

using ODAObjectList = std::vector<std::shared_ptr<ODAObject>>;

// Objects in name order (the set's order), each holding its files grouped by
// centre frequency and ordered by start time. Sets the files' previous-job and
// downloaded marks from `marks` by the file name of their links.
std::shared_ptr<ODAObjectList> group_oda_objects(const ODAFileSet& files, const ArchiveMarks& marks);

}  // namespace telmora
