#pragma once
// The command line of telmora_hits.

#include <optional>
#include <stdexcept>
#include <string>

#include "client/signal_search/search_settings.h"

namespace telmora {

// Arguments that cannot be used: the program prints the message and the usage line, exit 2.
struct HitsUsageError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

struct HitsOptions {
    bool help = false;
    std::string data_dir;  // a data directory whose public folder holds collections
    std::string url;       // or an HTTP(S) collection folder
    std::string id;        // the collection, needed when there are several
    std::string out;       // empty: standard output
    SearchSettings settings;
    std::optional<double> time_min;
    std::optional<double> time_max;
    std::optional<double> freq_min;
    std::optional<double> freq_max;
};

std::string hits_usage_line();
std::string hits_help_text();

// Throws HitsUsageError.
HitsOptions parse_hits_options(int argc, const char* const* argv);

}  // namespace telmora
