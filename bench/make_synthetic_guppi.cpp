// Writes synthetic GUPPI raw files for the benchmarks and the demo (never commit its output).
//   make_synthetic_guppi --out FILE [--mib N] [--nbits 8|2] [--channels N] [--ntime N]
//                        [--directio] [--tone-channel C --tone-bin B --nfft N] [--noise RMS]
//                        [--files N] [--chan-bw-mhz B] [--tone-pol0-only] [--no-tone]
//                        [--band-shape] [--drift-from-mhz F --drift-to-mhz T] [--bursts S:D,...]
// 8-bit files carry noise (RMS 8 sample units unless --noise says otherwise) and the tone.
// With --files N, FILE is a path stem: N files "<stem>.NNNN.raw" of --mib MiB each, the
// packet index and the tone continuing from one file to the next. The drifting carrier
// and the bursts are placed on the time of the whole recording, all files together.

#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <cxxopts.hpp>

#include "tests/support/synthetic_guppi.h"

namespace {

// "START:DURATION,..." in seconds.
std::vector<telmora::test::SyntheticBurst> parse_bursts(const std::string& text) {
    // Splits at commas and then at the first colon of each item. Empty items are skipped, so an
    // empty text gives no bursts and a trailing comma does no harm.
    std::vector<telmora::test::SyntheticBurst> bursts;
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        if (item.empty()) continue;
        const auto colon = item.find(':');
        std::size_t start_end = 0;
        std::size_t duration_end = 0;
        telmora::test::SyntheticBurst burst;
        try {
            // Thrown only to reach the handler below, so a missing colon gets the same message as
            // text that stod cannot read.
            if (colon == std::string::npos) throw std::invalid_argument("no colon");
            burst.start_s = std::stod(item.substr(0, colon), &start_end);
            burst.duration_s = std::stod(item.substr(colon + 1), &duration_end);
        } catch (const std::exception&) {
            throw std::invalid_argument("--bursts: '" + item + "' is not START:DURATION in seconds");
        }
        // stod accepts a number followed by other text, so the characters it used are compared
        // with the length of each half. "1.5:0.2" has its colon at 3 and uses 3 and 3 characters,
        // which matches; "1.5s:0.2" has it at 4 but uses 3, and "1:2:3" uses 1 of the 3 characters
        // after its first colon, so both are refused. The negated test also refuses a NaN
        // duration.
        if (start_end != colon || duration_end != item.size() - colon - 1 || burst.start_s < 0.0 ||
            !(burst.duration_s > 0.0)) {
            throw std::invalid_argument("--bursts: '" + item + "' is not START:DURATION in seconds");
        }
        bursts.push_back(burst);
    }
    return bursts;
}

}  // namespace

// Turns the options into one description of the recording and lets that write the files. The order
// matters: the block count is worked out from blocsize() once the layout fields are set, and the
// drift's slope from file_seconds() once the block count is set. Option errors found on the way
// throw before any file is written.
int main(int argc, char** argv) {
    try {
        cxxopts::Options options("make_synthetic_guppi", "Synthetic GUPPI raw file");
        options.add_options()("out", "output file", cxxopts::value<std::string>())(
            "mib", "approximate size in MiB", cxxopts::value<std::uint64_t>()->default_value("256"))(
            "nbits", "8 or 2", cxxopts::value<int>()->default_value("8"))(
            "channels", "channels", cxxopts::value<std::uint64_t>()->default_value("64"))(
            "ntime", "samples per channel per block", cxxopts::value<std::uint64_t>()->default_value("16384"))(
            "directio", "pad headers to 512 bytes")(
            "tone-channel", "channel of the tone", cxxopts::value<std::uint64_t>()->default_value("0"))(
            "tone-bin", "bin of the tone", cxxopts::value<std::uint64_t>()->default_value("100"))(
            "nfft", "DFT length the tone bin refers to", cxxopts::value<std::uint64_t>()->default_value("1024"))(
            "noise", "8-bit noise RMS in sample units (0: none)", cxxopts::value<double>()->default_value("8"))(
            "chan-bw-mhz", "channel bandwidth in MHz (the sample rate of a channel)",
            cxxopts::value<double>()->default_value("3"))(
            "tone-pol0-only", "the tone in polarisation 0 only; polarisation 1 keeps its noise")(
            "files", "write this many consecutive files named <out>.NNNN.raw",
            cxxopts::value<std::uint64_t>()->default_value("0"))(
            "no-tone", "no fixed tone")(
            "band-shape", "8-bit noise shaped as a receiver band: weaker at both ends of the band and at each "
                          "channel's edges")(
            "drift-from-mhz", "a carrier drifting across the recording starts here (MHz above the band's lower edge)",
            cxxopts::value<double>())(
            "drift-to-mhz", "... and ends here at the recording's end", cxxopts::value<double>())(
            "drift-amplitude", "amplitude of the drifting carrier in sample units",
            cxxopts::value<double>()->default_value("12"))(
            "bursts", "broadband bursts as START:DURATION seconds from the recording's start, comma separated",
            cxxopts::value<std::string>()->default_value(""))(
            "h,help", "this help");
        const auto args = options.parse(argc, argv);
        if (args.count("help") || !args.count("out")) {
            std::cout << options.help() << "\n";
            return args.count("help") ? 0 : 2;
        }
        telmora::test::SyntheticGuppi spec;
        spec.nbits = args["nbits"].as<int>();
        spec.obsnchan = args["channels"].as<std::uint64_t>();
        spec.chan_bw_mhz = args["chan-bw-mhz"].as<double>();
        spec.ntime = args["ntime"].as<std::uint64_t>();
        spec.directio = args.count("directio") > 0;
        // The tone gets amplitude 60 in 8-bit files and 3.3 otherwise. The final flag is true
        // unless --tone-pol0-only is given.
        spec.tone = telmora::test::SyntheticTone{args["tone-channel"].as<std::uint64_t>(),
                                                 args["tone-bin"].as<std::uint64_t>(), args["nfft"].as<std::uint64_t>(),
                                                 spec.nbits == 8 ? 60.0 : 3.3, args.count("tone-pol0-only") == 0};
        // The tone is optional in the description; clearing it here makes --no-tone win over the
        // other tone options.
        if (args.count("no-tone")) spec.tone.reset();
        // Outside 8 bits the noise is set to 0, so --noise has no effect there.
        spec.noise_rms = spec.nbits == 8 ? args["noise"].as<double>() : 0.0;
        // Shifting by 20 multiplies by 1048576, so the default of 256 MiB becomes 268435456 bytes.
        const std::uint64_t wanted = args["mib"].as<std::uint64_t>() << 20;
        // Whole blocks only, rounded down: with blocks of 100 MiB a wish for 256 MiB gives 2. The
        // lower bound of 1 keeps a small --mib from producing a file without blocks.
        spec.blocks_per_file = std::max<std::uint64_t>(1, wanted / spec.blocsize());
        const std::uint64_t files = args["files"].as<std::uint64_t>();
        spec.band_shape = args.count("band-shape") > 0;
        // Either end alone would leave the slope undefined, so one without the other is an error.
        if (args.count("drift-from-mhz") != args.count("drift-to-mhz")) {
            throw std::invalid_argument("--drift-from-mhz and --drift-to-mhz go together");
        }
        if (args.count("drift-from-mhz")) {
            // The carrier spans all files together. A count of 0 means a single file and is raised
            // to 1, or the length would be 0 and the slope below a division by zero.
            const double seconds = spec.file_seconds() * static_cast<double>(std::max<std::uint64_t>(files, 1));
            const double from = args["drift-from-mhz"].as<double>() * 1e6;
            const double to = args["drift-to-mhz"].as<double>() * 1e6;
            const double amplitude = args["drift-amplitude"].as<double>();
            // The slope is in Hz per second: from 1 to 4 MHz over 60 s it is 3000000 / 60 = 50000.
            // It is negative when the carrier moves down.
            spec.drifts = {telmora::test::SyntheticDrift{from, (to - from) / seconds, amplitude}};
        }
        spec.bursts = parse_bursts(args["bursts"].as<std::string>());
        std::vector<std::filesystem::path> paths;
        // With 0, the default, --out is the exact file name. From 1 on it is a stem, so --files 1
        // also writes a numbered name.
        if (files == 0) {
            paths.push_back(spec.write_file(args["out"].as<std::string>()));
        } else {
            const std::filesystem::path stem(args["out"].as<std::string>());
            // The stem "data/demo" splits into the folder "data" and the name "demo"; a bare
            // "demo" goes to the current folder. Missing folders are created only on this path,
            // and existing ones are left as they are.
            const auto folder = stem.has_parent_path() ? stem.parent_path() : std::filesystem::path(".");
            std::filesystem::create_directories(folder);
            for (const auto& p : spec.write_files(folder, stem.filename().string(), files)) paths.emplace_back(p);
        }
        // The block count is the same for each file, while the size is read back from the file
        // system and so shows what was really written.
        for (const auto& path : paths)
            std::cout << path.string() << ": " << spec.blocks_per_file << " blocks, "
                      << std::filesystem::file_size(path) << " bytes\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "make_synthetic_guppi: " << e.what() << "\n";
        return 1;
    }
}
