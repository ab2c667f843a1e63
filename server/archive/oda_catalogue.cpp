/*
 * Builds one object per distinct object name in a single pass over the files. A map finds the
 * object for a file, while the returned list keeps the order in which names first appear; both
 * share the same pointers. Each file widens its object's time and frequency extents and adds to
 * its totals. The marks are written into the shared file records themselves.
 */
#include "server/archive/oda_catalogue.h"

#include <algorithm>
#include <map>
#include <string>

namespace telmora {

std::shared_ptr<ODAObjectList> group_oda_objects(const ODAFileSet& files, const ArchiveMarks& marks) {
    auto objects = std::make_shared<ODAObjectList>();
    std::map<std::string, std::shared_ptr<ODAObject>> by_name;
    for (const auto& file : files) {
        const double start = file->start_utc;
        const double end = file->start_utc + file->duration;
        // The band lies evenly about the centre: centre 1500 with bandwidth 200 spans 1400 to
        // 1600.
        const double low = file->center_frequency - file->bandwidth / 2.0;
        const double high = file->center_frequency + file->bandwidth / 2.0;
        // Looking up a new name inserts a null pointer. The reference lets the assignment below
        // fill that map entry directly.
        auto& object = by_name[file->object];
        if (!object) {
            object = std::make_shared<ODAObject>();
            object->name = file->object;
            // The first file seeds the extents, so the min and max below never compare against
            // default values.
            object->time_min = start;
            object->time_max = end;
            object->freq_min = low;
            object->freq_max = high;
            objects->push_back(object);
        }
        object->files->insert(file);
        object->number_of_files = object->files->size();
        object->total_size += file->size_bytes;
        object->time_min = std::min(object->time_min, start);
        object->time_max = std::max(object->time_max, end);
        object->freq_min = std::min(object->freq_min, low);
        object->freq_max = std::max(object->freq_max, high);

        const std::string name = file->file_name();
        // Marks are only switched on here; a file whose name is absent keeps the value it had.
        if (marks.previous_job.contains(name)) file->previous_job = true;
        if (marks.downloaded.contains(name)) file->downloaded = true;
    }
    return objects;
}

}  // namespace telmora
