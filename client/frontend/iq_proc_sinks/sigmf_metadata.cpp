/*
 * Builds the JSON description of a recording from its region and the collection it came from. The
 * file list, capture and global objects are filled first and then copied into the top-level
 * object, which is returned as text; nothing is written to disk here.
 */
#include "client/frontend/iq_proc_sinks/sigmf_metadata.h"

#include <cmath>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace telmora {

std::string rfc3339_utc(double unix_seconds) {
    if (!std::isfinite(unix_seconds)) return {};
    // Rounding down keeps the fraction positive before 1970 too: -0.25 becomes second -1 plus
    // 750000 microseconds.
    auto whole = static_cast<std::int64_t>(std::floor(unix_seconds));
    auto micros = static_cast<std::int64_t>(std::llround((unix_seconds - static_cast<double>(whole)) * 1e6));
    // A fraction such as 0.9999997 rounds to a full million, which would not fit six digits, so it
    // carries into the seconds.
    if (micros >= 1000000) {
        whole += 1;
        micros -= 1000000;
    }
    const auto seconds = static_cast<std::time_t>(whole);
    std::tm utc{};
    if (gmtime_r(&seconds, &utc) == nullptr) return {};
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return fmt::format("{}.{:06d}Z", text, micros);
}

std::string sigmf_metadata_json(const SigmfRecordingInfo& info, const TMCMetadata& collection) {
    // nlohmann::json keeps object keys in a std::map, so they come out in ascending byte order.
    nlohmann::json files = nlohmann::json::array();
    for (const auto& file : collection.iqFiles) files.push_back(file.filename);

    nlohmann::json capture;
    capture["core:datetime"] = rfc3339_utc(info.region.time_min);
    // Complex samples span a band as wide as their rate, so 100.0 to 100.2 MHz gives a centre of
    // 100.1 MHz and, below, a rate of 200 kHz.
    capture["core:frequency"] = (info.region.freq_min + info.region.freq_max) * 0.5;
    capture["core:global_index"] = 0;
    capture["core:sample_start"] = 0;

    nlohmann::json global;
    global["core:author"] = "Telmora";
    global["core:datatype"] = info.big_endian ? "cf32_be" : "cf32_le";
    global["core:extensions"] = nlohmann::json::array({{{"name", "telmora"}, {"optional", true}, {"version", "1.0.0"}}});
    global["core:num_channels"] = info.num_channels;
    global["core:sample_rate"] = info.region.freq_max - info.region.freq_min;
    global["core:version"] = "1.2.0";
    global["telmora:collection_params"] = {
        {"files", files},
        {"freq_res_hz", collection.gridHz / static_cast<double>(collection.tileSize.width)},
        {"invert_channel_order", collection.invChanOrder},
        {"swap_iq", collection.swapIQ},
    };
    global["telmora:iq_proc_name"] = info.proc_id;
    global["telmora:object"] = collection.description;

    nlohmann::json meta;
    meta["annotations"] = nlohmann::json::array();
    meta["captures"] = nlohmann::json::array({capture});
    meta["global"] = global;
    // dump throws if a string, such as a file name, is not valid UTF-8.
    return meta.dump(2);
}

}  // namespace telmora
