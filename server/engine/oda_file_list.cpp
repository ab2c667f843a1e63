/*
 * Converts between the FlatBuffers form of the archive's file list and the records the engine
 * works with. Reading verifies the whole buffer first, then builds, numbers and checks one record
 * per entry before it enters the ordered set. Writing keeps the order of the given vector.
 */
#include "server/engine/oda_file_list.h"

#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>

#include "oda_file_list_generated.h"

namespace telmora {

bool verify_oda_file_list(std::span<const std::uint8_t> bytes) {
    flatbuffers::Verifier verifier(bytes.data(), bytes.size());
    return fb::VerifyODAFileListBuffer(verifier);
}

std::optional<ODAFileSet> read_oda_file_list(std::span<const std::uint8_t> bytes, std::vector<std::string>* refused) {
    // The generated accessors follow offsets without checking them, so nothing may be read before
    // this.
    if (!verify_oda_file_list(bytes)) return std::nullopt;
    ODAFileSet files;
    const auto* list = fb::GetODAFileList(bytes.data());
    if (!list->files()) return files;
    std::uint64_t index = 0;
    for (const auto* entry : *list->files()) {
        auto record = OpenDataArchiveFile::from_flatbuffer(*entry);
        // Set before the insert because the set sorts by it. Refused entries use up a number too:
        // if entry 1 of three is refused, the others keep ids 0 and 2.
        record->id = index++;
        // The names end in JSON documents and file names, which cannot hold them.
        if (const auto fault = record->text_fault(); !fault.empty()) {
            if (refused) refused->push_back(fmt::format("Entry {}: {}", record->id, fault));
            continue;
        }
        files.insert(std::move(record));
    }
    return files;
}

std::vector<std::uint8_t> write_oda_file_list(const std::vector<std::shared_ptr<OpenDataArchiveFile>>& files) {
    flatbuffers::FlatBufferBuilder builder;
    std::vector<flatbuffers::Offset<fb::ODAFile>> entries;
    entries.reserve(files.size());
    for (const auto& f : files) {
        entries.push_back(fb::CreateODAFileDirect(
            builder, f->id, f->azimuth, f->center_frequency, f->declination, f->downlink_link.c_str(),
            f->file_type.c_str(), f->md5_sum.c_str(), f->mjd_time, f->object.c_str(), f->observer.c_str(),
            f->packet_index, f->packet_size, f->right_ascension, f->scan, f->scan_remaining, f->scan_length,
            f->size_bytes, f->telescope.c_str(), f->utc_time.c_str(), f->zenith_angle, f->duration, f->start_utc,
            f->bandwidth, f->tbin, f->header_errs.c_str()));
    }
    builder.Finish(fb::CreateODAFileListDirect(builder, &entries));
    // Copied out because the builder frees its buffer on return.
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

}  // namespace telmora
