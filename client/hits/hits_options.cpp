/*
 * Turns the command line into a HitsOptions. cxxopts splits the arguments and hands over each
 * value as a string; the numeric ones then go through small helpers that check the range and name
 * the option in their message. Unusable input leaves as a HitsUsageError, whether cxxopts or a
 * helper finds it. Options that are not given keep the defaults of HitsOptions.
 */
#include "client/hits/hits_options.h"

#include <cmath>
#include <exception>
#include <optional>

#include <cxxopts.hpp>
#include <fmt/format.h>

#include "common/whole_number.h"

namespace telmora {
namespace {

// An empty result from whole_double and a value that is infinite or NaN are refused alike, so the
// callers compare finite numbers only.
double number(const std::string& text, const std::string& what) {
    const std::optional<double> value = whole_double(text);
    if (!value || !std::isfinite(*value)) throw HitsUsageError(fmt::format("{} is not a number: '{}'", what, text));
    return *value;
}

// "A:B" with A < B.
std::pair<double, double> span(const std::string& text, const std::string& what) {
    // The split is at the first colon: "100:250" gives 100 and 250.
    const auto colon = text.find(':');
    if (colon == std::string::npos) throw HitsUsageError(fmt::format("{} needs two numbers A:B, not '{}'", what, text));
    const double low = number(text.substr(0, colon), what);
    const double high = number(text.substr(colon + 1), what);
    // Equal ends are refused too: 5:5 fails, so an accepted range is wider than zero.
    if (!(high > low)) throw HitsUsageError(fmt::format("{} {} must rise from its first number to its second", what, text));
    return {low, high};
}

// Zero passes here, while -0.5 is refused with the text as it was typed.
double not_negative(const std::string& text, const std::string& what) {
    const double value = number(text, what);
    if (value < 0.0) throw HitsUsageError(fmt::format("{} must be 0 or more, not {}", what, text));
    return value;
}

// Unlike not_negative, this refuses zero as well.
double positive(const std::string& text, const std::string& what) {
    const double value = number(text, what);
    if (!(value > 0.0)) throw HitsUsageError(fmt::format("{} must be more than 0, not {}", what, text));
    return value;
}

// Both the parser and the help text are made from this list. Numbers are declared as strings,
// which leaves their checks to the helpers above.
cxxopts::Options make_options() {
    cxxopts::Options options("telmora_hits", "Finds narrowband drifting signals in a collection");
    options.add_options()("data", "Data directory whose public folder holds the collection", cxxopts::value<std::string>())(
        "url", "HTTP(S) collection folder, http[s]://HOST[:PORT]", cxxopts::value<std::string>())(
        "id", "The collection (needed when there are several)", cxxopts::value<std::string>())(
        "snr", "SNR threshold (default 10)", cxxopts::value<std::string>())(
        "max-drift", "Largest drift searched, Hz/s, either sign (default one bin per row)", cxxopts::value<std::string>())(
        "min-drift", "Hits drifting slower than this (Hz/s) are dropped (default 0)", cxxopts::value<std::string>())(
        "window", "Window duration in seconds (default the whole region, up to 2048 rows)",
        cxxopts::value<std::string>())("time", "Region T0:T1 in UNIX seconds (default the collection's)",
                                       cxxopts::value<std::string>())(
        "freq", "Region F0:F1 in Hz (default the collection's)", cxxopts::value<std::string>())(
        "out", "CSV file (default standard output)", cxxopts::value<std::string>())(
        "threads", "Worker threads (default one per core)", cxxopts::value<std::string>())("h,help", "This help");
    return options;
}

}  // namespace

std::string hits_usage_line() {
    return "usage: telmora_hits (--data DIR | --url URL) [--id ID] [--snr X] [--max-drift HZ_S] [--min-drift HZ_S] "
           "[--window SECONDS] [--time T0:T1] [--freq F0:F1] [--out FILE] [--threads N]";
}

// The column names repeat kHitsHeader of hits_table.h, so a change to one belongs in the other as
// well.
std::string hits_help_text() {
    return hits_usage_line() + "\n" + make_options().help() +
           "Writes one CSV line per hit, strongest first, after the header\n"
           "snr,drift_hz_s,freq_start_hz,freq_end_hz,time_start_s,time_end_s,freq_low_hz,freq_high_hz,power_db\n";
}

HitsOptions parse_hits_options(int argc, const char* const* argv) {
    cxxopts::Options options = make_options();
    cxxopts::ParseResult args;
    try {
        args = options.parse(argc, argv);
    } catch (const std::exception& error) {
        // main catches HitsUsageError to print the usage line and exit with 2, so the parser's own
        // exceptions are turned into that type.
        throw HitsUsageError(error.what());
    }
    HitsOptions parsed;
    // Help is answered before the checks below, so --help works without --data or --url.
    if (args.count("help")) {
        parsed.help = true;
        return parsed;
    }
    if (!args.unmatched().empty()) throw HitsUsageError(fmt::format("Unexpected argument '{}'", args.unmatched().front()));
    const auto text = [&](const char* name) { return args[name].as<std::string>(); };
    // With neither option the counts are 0 and 0, with each given once they are 1 and 1; both
    // cases are refused.
    if (args.count("data") == args.count("url")) throw HitsUsageError("Give one of --data DIR and --url URL");
    if (args.count("data")) parsed.data_dir = text("data");
    if (args.count("url")) parsed.url = text("url");
    if (args.count("id")) parsed.id = text("id");
    if (args.count("out")) parsed.out = text("out");
    if (args.count("snr")) parsed.settings.snr = positive(text("snr"), "--snr");
    if (args.count("max-drift")) parsed.settings.max_drift_hz_s = not_negative(text("max-drift"), "--max-drift");
    if (args.count("min-drift")) parsed.settings.min_drift_hz_s = not_negative(text("min-drift"), "--min-drift");
    if (args.count("window")) parsed.settings.window_s = positive(text("window"), "--window");
    if (args.count("threads")) {
        const double threads = positive(text("threads"), "--threads");
        // The value was read as a double, so fractions must be refused here: 2.5 differs from its
        // floor, 2. The upper limit also keeps the cast to int in range.
        if (threads != std::floor(threads) || threads > 1024)
            throw HitsUsageError(fmt::format("--threads must be a whole number from 1 to 1024, not {}", text("threads")));
        parsed.settings.threads = static_cast<int>(threads);
    }
    // Both bounds are set together or stay empty; region_of in main.cpp fills empty ones from the
    // collection's own bounds.
    if (args.count("time")) {
        const auto [low, high] = span(text("time"), "--time");
        parsed.time_min = low;
        parsed.time_max = high;
    }
    if (args.count("freq")) {
        const auto [low, high] = span(text("freq"), "--freq");
        parsed.freq_min = low;
        parsed.freq_max = high;
    }
    return parsed;
}

}  // namespace telmora
