// The next collection: which files of the selected object may join it, adding and
// removing files, the object switch, and the size estimates.

#include <stdexcept>

#include "server/central/tel_central.h"

namespace telmora {

namespace {

// Half-width of a file's band when it is compared with others: a little wider than
// half its bandwidth, so that neighbouring bands meet.
constexpr double kBandDivisor = 1.8;

struct Window {
    double freq_low;
    double freq_high;
    double time_low;
    double time_high;
};

// The widened band and the middle 80 % of a chosen file's time span.
Window window_of(const OpenDataArchiveFile& file) {
    return {file.center_frequency - file.bandwidth / kBandDivisor, file.center_frequency + file.bandwidth / kBandDivisor,
            file.start_utc + 0.1 * file.duration, file.start_utc + 0.9 * file.duration};
}

bool overlaps(const OpenDataArchiveFile& file, const Window& w) {
    return file.center_frequency - file.bandwidth / kBandDivisor <= w.freq_high &&
           w.freq_low <= file.center_frequency + file.bandwidth / kBandDivisor && file.start_utc <= w.time_high &&
           w.time_low <= file.start_utc + file.duration;
}

}  // namespace

std::shared_ptr<OpenDataArchiveFile> TelCentral::add_to_next_collection(std::shared_ptr<OpenDataArchiveFile> file) {
    logger_->debug("add_to_next_collection");
    bool other_object = false;
    {
        std::lock_guard lock(selection_mutex_);
        if (!next_collection_object_.empty()) {
            logger_->debug("next collection object is {}", next_collection_object_);
            other_object = file->object != next_collection_object_;
        } else {
            logger_->debug("next collection object is empty. Setting to {}", file->object);
            next_collection_object_ = file->object;
        }
    }
    if (other_object) {
        logger_->debug("switch_object. Returning item");
        return file;
    }
    std::lock_guard lock(selection_mutex_);
    if (file->object != next_collection_object_)
        throw std::runtime_error("DEVELOPER ERROR. next_collection_object != item->object");
    file->in_next_collection = true;
    next_collection_.insert(file);
    update_neighbors();
    update_download_size();
    logger_->debug("{} items in next_collection", next_collection_.size());
    return nullptr;
}

void TelCentral::remove_from_next_collection(std::shared_ptr<OpenDataArchiveFile> file) {
    std::lock_guard lock(selection_mutex_);
    file->in_next_collection = false;
    next_collection_.erase(file);
    if (next_collection_.empty()) next_collection_object_.clear();
    update_neighbors();
    update_download_size();
    logger_->debug("{} items in next_collection", next_collection_.size());
}

void TelCentral::switch_next_collection(const std::shared_ptr<OpenDataArchiveFile>& candidate) {
    std::lock_guard lock(selection_mutex_);
    for (const auto& file : next_collection_) file->in_next_collection = false;
    next_collection_.clear();
    next_collection_object_ = candidate->object;
    candidate->in_next_collection = true;
    next_collection_.insert(candidate);
    update_neighbors();
    update_download_size();
}

void TelCentral::update_neighbors() {
    // The browser calls this with an object selected; without one there is nothing to mark.
    if (!selected_object_) return;
    const ODAFileSet& files = *selected_object_->files;
    const bool empty = next_collection_.empty();
    for (const auto& file : files) file->allowed = empty;
    if (empty) return;

    std::vector<Window> windows;
    windows.reserve(next_collection_.size());
    for (const auto& chosen : next_collection_) {
        const Window w = window_of(*chosen);
        logger_->debug("item {} freq_range = ({}, {}) time_range = ({}, {})", chosen->id, w.freq_low, w.freq_high,
                       w.time_low, w.time_high);
        windows.push_back(w);
    }

    // Time neighbours: the files just before and after a chosen one at its centre frequency.
    for (const auto& chosen : next_collection_) {
        const auto found = files.find(chosen);
        if (found == files.end() || found->get() != chosen.get()) {
            logger_->error("item not found in selected_object->files");
            continue;
        }
        const auto next = std::next(found);
        if (next != files.end()) {
            if ((*next)->center_frequency == chosen->center_frequency)
                (*next)->allowed = true;
            else
                logger_->debug("next {} has different center frequencies", (*next)->id);
        }
        if (found != files.begin()) {
            const auto& previous = *std::prev(found);
            if (previous->center_frequency == chosen->center_frequency)
                previous->allowed = true;
            else
                logger_->debug("prev {} has different center frequencies", previous->id);
        }
    }

    // Overlaps: files whose band and time span meet a chosen file's window.
    for (const auto& file : files)
        for (const Window& w : windows)
            if (overlaps(*file, w)) {
                file->allowed = true;
                break;
            }
}

void TelCentral::update_download_size() {
    double download = 0.0;
    double collection = 0.0;
    for (const auto& file : next_collection_) {
        const double size_gb = static_cast<double>(file->size_bytes) * 1e-9;
        download += size_gb;
        collection += size_gb;
        if (!job_params_.download_only) {
            // Spectrogram tiles and pyramid take four times the raw volume, IQ tiles two more.
            const double raw_gb = file->duration * 4.0 * file->bandwidth * 1e6 * 1e-9;
            collection += 4.0 * raw_gb;
            if (job_params_.enable_iq) collection += 2.0 * raw_gb;
        }
    }
    download_size_gb_ = download;
    collection_size_gb_ = collection;
    update_disk_space();
}

ODAFileSet TelCentral::next_collection() {
    std::lock_guard lock(selection_mutex_);
    return next_collection_;
}

std::string TelCentral::next_collection_object() {
    std::lock_guard lock(selection_mutex_);
    return next_collection_object_;
}

}  // namespace telmora
