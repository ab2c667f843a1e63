/*
 * Keeps the search's thresholds in a YAML file and turns them into what a search takes. Reading
 * yields either a whole, checked set of values or the defaults, with no mixture of the two.
 * Writing puts out all three keys together, as reading requires them.
 */
#include "client/overlays/find_signals_settings.h"

#include <cmath>
#include <exception>
#include <span>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "common/storage/atomic_file.h"

namespace telmora {

SearchSettings FindSignalsSettings::search_settings() const {
    SearchSettings settings;
    settings.snr = snr;
    settings.min_drift_hz_s = min_drift_hz_s;
    // 0 leaves the limit SearchSettings starts with, rather than setting a limit of zero drift.
    if (max_drift_hz_s > 0.0) settings.max_drift_hz_s = max_drift_hz_s;
    return settings;
}

FindSignalsSettings read_find_signals_settings(const std::filesystem::path& path, spdlog::logger& logger) {
    std::error_code error;
    // The error_code overload does not throw; a path it cannot examine counts as missing.
    if (!std::filesystem::is_regular_file(path, error)) {
        logger.info("Find signals settings file not found: {}", path.string());
        return {};
    }
    try {
        const YAML::Node root = YAML::LoadFile(path.string());
        // All three keys are required: as<double>() throws for a missing one, and the partly
        // filled value is dropped.
        FindSignalsSettings read;
        read.snr = root["snr"].as<double>();
        read.min_drift_hz_s = root["min_drift_hz_s"].as<double>();
        read.max_drift_hz_s = root["max_drift_hz_s"].as<double>();
        // The negated comparisons refuse NaN; isfinite is for infinity, which passes "> 0".
        if (!(read.snr > 0.0) || !std::isfinite(read.snr) || !(read.min_drift_hz_s >= 0.0) ||
            !std::isfinite(read.min_drift_hz_s) || !(read.max_drift_hz_s >= 0.0) || !std::isfinite(read.max_drift_hz_s)) {
            // Caught just below, so values out of range end in the defaults as unreadable YAML
            // does.
            throw std::runtime_error(fmt::format("values out of range: snr {}, min_drift_hz_s {}, max_drift_hz_s {}",
                                                 read.snr, read.min_drift_hz_s, read.max_drift_hz_s));
        }
        return read;
    } catch (const std::exception& failure) {
        logger.error("Failed to load find signals settings {}: {}", path.string(), failure.what());
        return {};
    }
}

bool write_find_signals_settings(const std::filesystem::path& path, const FindSignalsSettings& settings,
                                 spdlog::logger& logger) {
    YAML::Emitter out;
    out << YAML::BeginMap;
    out << YAML::Key << "snr" << YAML::Value << settings.snr;
    out << YAML::Key << "min_drift_hz_s" << YAML::Value << settings.min_drift_hz_s;
    out << YAML::Key << "max_drift_hz_s" << YAML::Value << settings.max_drift_hz_s;
    out << YAML::EndMap;
    const std::string text = std::string(out.c_str()) + "\n";
    const AtomicWriteResult written = write_file_atomically(
        path.string(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!written.ok()) {
        logger.error("Failed to write find signals settings {}: {}", path.string(), written.error);
        return false;
    }
    return true;
}

}  // namespace telmora
