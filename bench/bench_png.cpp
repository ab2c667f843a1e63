// Throughput of the tile images' PNG codec against the general one, on one thread:
//   bench_png [--planes N] [--repeat R]
// The planes are those of a synthetic recording as the stages store them, 1024 x 1024:
// power planes of noise (decibels of exponential noise, with a tone), quiet planes
// (coverage masks, the uniform plane of an empty tile, a plane of low, slowly varying
// power) and four-channel IQ images. Each is Sub-filtered as the PNG holds it; then
// prints
//   encode MB/s: X (zlib level 1 run-length: Y, ratio R), identical bytes: N/N
//   decode MB/s: X (zlib: Y, ratio R)
// where MB/s are filtered image bytes (1 MB = 1e6 bytes) per second, the encoder is ours
// against zlib's fastest level with run-length matching (the default PNG settings), the
// decoder whole-buffer inflate against zlib's, and "identical bytes" counts the planes
// whose deflate stream and whole PNG file equal the general codec's.

#include <libdeflate.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <vector>

#include <cxxopts.hpp>
#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "common/png/rle_deflate_encoder.h"
#include "common/png/tile_png_encoder.h"

using namespace telmora;

namespace {

constexpr int kSide = 1024;

struct Plane {
    const char* kind;
    cv::Mat image;
};

// The planes of a synthetic recording: noise power, quiet planes, IQ images.
std::vector<Plane> recording_planes(int noisePlanes) {
    std::vector<Plane> planes;
    cv::RNG rng(1500);
    for (int i = 0; i < noisePlanes; ++i) {
        cv::Mat power(kSide, kSide, CV_8UC1);
        for (int r = 0; r < kSide; ++r) {
            auto* row = power.ptr<std::uint8_t>(r);
            for (int c = 0; c < kSide; ++c) {
                double db = 120.0 + 25.0 * std::log(-std::log(rng.uniform(1e-9, 1.0)));
                if (std::abs(c - 300 - i) < 2) db += 60.0;  // a tone
                row[c] = cv::saturate_cast<std::uint8_t>(db);
            }
        }
        planes.push_back({"noise", power});
    }
    planes.push_back({"quiet", cv::Mat(kSide, kSide, CV_8UC1, cv::Scalar(255))});  // full coverage mask
    cv::Mat half(kSide, kSide, CV_8UC1, cv::Scalar(0));
    half(cv::Rect(0, 0, kSide, kSide / 2)).setTo(255);
    planes.push_back({"quiet", half});
    planes.push_back({"quiet", cv::Mat(kSide, kSide, CV_8UC1, cv::Scalar(128))});  // an empty tile's plane
    cv::Mat low(kSide, kSide, CV_8UC1);
    for (int r = 0; r < kSide; ++r) {
        auto* row = low.ptr<std::uint8_t>(r);
        for (int c = 0; c < kSide; ++c) row[c] = static_cast<std::uint8_t>(20 + (c / 64 + r / 128) % 3 + (rng.uniform(0, 16) == 0));
    }
    planes.push_back({"quiet", low});
    for (int i = 0; i < 2; ++i) {
        cv::Mat iq(kSide, kSide, CV_8UC4);
        for (int r = 0; r < kSide; ++r) {
            auto* row = iq.ptr<cv::Vec4b>(r);
            for (int c = 0; c < kSide; ++c) {
                row[c] = cv::Vec4b(static_cast<std::uint8_t>(100 + rng.uniform(-12, 12)),
                                   static_cast<std::uint8_t>(100 + rng.uniform(-12, 12)),
                                   static_cast<std::uint8_t>(rng.uniform(0, 256)), static_cast<std::uint8_t>(rng.uniform(0, 256)));
            }
        }
        planes.push_back({"iq", iq});
    }
    return planes;
}

// The rows as the PNG holds them: filter byte 1 (Sub), then each byte less the same
// channel of the pixel before it, colour order blue-red swapped for four channels.
std::vector<std::uint8_t> filtered_rows(const cv::Mat& image) {
    const int channels = image.channels();
    const std::size_t rowBytes = static_cast<std::size_t>(image.cols * channels);
    std::vector<std::uint8_t> out;
    out.reserve((rowBytes + 1) * static_cast<std::size_t>(image.rows));
    std::vector<std::uint8_t> row(rowBytes);
    for (int r = 0; r < image.rows; ++r) {
        const std::uint8_t* p = image.ptr<std::uint8_t>(r);
        std::memcpy(row.data(), p, rowBytes);
        if (channels == 4) {
            for (std::size_t i = 0; i < rowBytes; i += 4) std::swap(row[i], row[i + 2]);
        }
        out.push_back(1);
        for (std::size_t i = 0; i < rowBytes; ++i) {
            out.push_back(static_cast<std::uint8_t>(row[i] - (i >= static_cast<std::size_t>(channels) ? row[i - channels] : 0)));
        }
    }
    return out;
}

std::vector<std::uint8_t> zlib_deflate(z_stream& z, const std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& out) {
    if (deflateReset(&z) != Z_OK) throw std::runtime_error("deflateReset failed");
    out.resize(deflateBound(&z, data.size()));
    z.next_in = const_cast<std::uint8_t*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("zlib deflate did not finish");
    out.resize(z.total_out);
    return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    cxxopts::Options options("bench_png", "Times the tile images' PNG codec against the general one");
    options.add_options()("planes", "noise power planes", cxxopts::value<int>()->default_value("8"))(
        "repeat", "times each plane is coded", cxxopts::value<int>()->default_value("3"))("h,help", "this text");
    const auto args = options.parse(argc, argv);
    if (args.count("help")) {
        std::cout << options.help() << "\n";
        return 0;
    }
    const int repeat = std::max(1, args["repeat"].as<int>());
    try {
        const std::vector<Plane> planes = recording_planes(std::max(1, args["planes"].as<int>()));
        z_stream z{};
        // Raw deflate: the wrapper's two bytes and checksum are outside the comparison.
        if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK) throw std::runtime_error("deflateInit2 failed");
        z_stream inflater{};
        if (inflateInit2(&inflater, -15) != Z_OK) throw std::runtime_error("inflateInit2 failed");
        libdeflate_decompressor* fast = libdeflate_alloc_decompressor();
        if (fast == nullptr) throw std::runtime_error("libdeflate_alloc_decompressor failed");
        RleDeflateEncoder ours;
        TilePngEncoder pngEncoder;

        double bytes = 0.0;
        double compressedBytes = 0.0;
        double oursEncode = 0.0;
        double zlibEncode = 0.0;
        double oursDecode = 0.0;
        double zlibDecode = 0.0;
        int identical = 0;
        std::vector<std::uint8_t> reference;
        std::vector<std::uint8_t> stream;
        std::vector<std::uint8_t> inflated;
        std::vector<std::uint8_t> png;
        std::vector<std::uint8_t> generalPng;
        for (const Plane& plane : planes) {
            const std::vector<std::uint8_t> rows = filtered_rows(plane.image);
            stream.resize(RleDeflateEncoder::bound(rows.size()));
            inflated.resize(rows.size());
            std::size_t streamBytes = 0;
            for (int k = 0; k < repeat; ++k) {
                auto start = std::chrono::steady_clock::now();
                const auto n = ours.compress(rows.data(), rows.size(), stream.data());
                oursEncode += seconds_since(start);
                if (!n) throw std::runtime_error("a plane went to the general compressor");
                streamBytes = *n;
                start = std::chrono::steady_clock::now();
                zlib_deflate(z, rows, reference);
                zlibEncode += seconds_since(start);

                start = std::chrono::steady_clock::now();
                std::size_t produced = 0;
                if (libdeflate_deflate_decompress(fast, stream.data(), streamBytes, inflated.data(), inflated.size(),
                                                  &produced) != LIBDEFLATE_SUCCESS ||
                    produced != rows.size()) {
                    throw std::runtime_error("whole-buffer inflate failed");
                }
                oursDecode += seconds_since(start);
                start = std::chrono::steady_clock::now();
                inflateReset(&inflater);
                inflater.next_in = stream.data();
                inflater.avail_in = static_cast<uInt>(streamBytes);
                inflater.next_out = inflated.data();
                inflater.avail_out = static_cast<uInt>(inflated.size());
                if (inflate(&inflater, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("zlib inflate failed");
                zlibDecode += seconds_since(start);
                bytes += static_cast<double>(rows.size());
                compressedBytes += static_cast<double>(streamBytes);
            }
            pngEncoder.encode(plane.image, png);
            if (!cv::imencode("image.png", plane.image, generalPng)) throw std::runtime_error("imencode failed");
            const bool same = reference.size() == streamBytes && std::memcmp(reference.data(), stream.data(), streamBytes) == 0 &&
                              png == generalPng;
            identical += same ? 1 : 0;
            std::cout << fmt::format("{:>5} {}x{}x{}: stored at {:.2f} of raw, {}\n", plane.kind, plane.image.rows,
                                     plane.image.cols, plane.image.channels(),
                                     static_cast<double>(streamBytes) / static_cast<double>(rows.size()),
                                     same ? "identical bytes" : "DIFFERENT BYTES");
        }
        libdeflate_free_decompressor(fast);
        inflateEnd(&inflater);
        deflateEnd(&z);

        const double encodeRate = bytes / oursEncode / 1e6;
        const double zlibEncodeRate = bytes / zlibEncode / 1e6;
        const double decodeRate = bytes / oursDecode / 1e6;
        const double zlibDecodeRate = bytes / zlibDecode / 1e6;
        std::cout << fmt::format("stored at {:.2f} of raw over {} planes\n", compressedBytes / bytes, planes.size());
        std::cout << fmt::format("encode MB/s: {:.1f} (zlib level 1 run-length: {:.1f}, ratio {:.2f}), identical bytes: {}/{}\n",
                                 encodeRate, zlibEncodeRate, encodeRate / zlibEncodeRate, identical, planes.size());
        std::cout << fmt::format("decode MB/s: {:.1f} (zlib: {:.1f}, ratio {:.2f})\n", decodeRate, zlibDecodeRate,
                                 decodeRate / zlibDecodeRate);
        return identical == static_cast<int>(planes.size()) ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "bench_png: " << e.what() << "\n";
        return 1;
    }
}
