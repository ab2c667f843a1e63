#pragma once
// The collection files a listing page names: every "<basename>[-][digits].<ext>"
// with ext uuid, tmc, tmm or tms, standing as a word of its own at the front and
// followed by no letter, digit or underscore. Basenames are 32 lower-case hex
// digits; upper-case names are not recognised. The scan is linear in the page size.

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace telmora {

struct CollectionFileNames {
    std::set<std::string> tmc;
    std::set<std::string> tmm;
    std::set<std::string> tms;
    std::set<std::string> uuid;
    // Basename and whole name of every tile data file mention, in page order.
    std::vector<std::pair<std::string, std::string>> tms_mentions;
};

// At most this many digits may follow a basename (data file numbers are 64-bit).
inline constexpr std::size_t kMaxDataFileDigits = 20;

CollectionFileNames scan_collection_file_names(std::string_view page);

}  // namespace telmora
