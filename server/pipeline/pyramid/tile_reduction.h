#pragma once
// Arithmetic of the zoom pyramid: a parent tile is the 2:1 reduction of its two
// children along time or frequency. Power is averaged (mean plane) and maximised
// (peak plane) in linear units; the mask is averaged. The parent's 8-bit planes
// cover the union of its children's decibel ranges.

#include <vector>

#include <opencv2/core.hpp>

namespace telmora {

// One tile decoded for computation.
struct InflatedTMS {
    cv::Mat mask;  // 8-bit coverage, height x width
    cv::Mat mean;  // mean power, linear units, 32-bit float
    cv::Mat peak;  // peak power, linear units, 32-bit float
    // pixel = dB * scale + offset; single precision, exactly as a tile stores them.
    float scale = 0.0f;
    float offset = 0.0f;
};

// Time children lie on top of each other (rows), frequency children side by side (columns).
enum class ChildAxis { Time, Frequency };

// Decibel values of pixels 0 and 255 of a plane quantised with scale and offset.
struct DecibelRange {
    double lo = 0.0;
    double hi = 0.0;
};
DecibelRange pixel_range(double scale, double offset);

// 8-bit power plane -> linear power: (p - offset) / scale dB, then exp(dB / k).
void inflate_power(const cv::Mat& pixels, double scale, double offset, cv::Mat& linear);
// The same into two planes in one pass (a level-0 tile stores one picture for mean and peak).
void inflate_power(const cv::Mat& pixels, double scale, double offset, cv::Mat& linear, cv::Mat& twin);

// Linear power -> 8-bit pixels: k ln(v) dB, then dB * scale + offset rounded to the
// nearest integer and clamped to 0..255; zero power gives 0.
void quantise_power(const cv::Mat& linear, double scale, double offset, cv::Mat& pixels);

// Reduces the two children (either may be null: its half then reads power 0 and mask 0)
// into parent, whose images are (re)allocated to the children's size. Parent's scale and
// offset map the union of the children's ranges onto 0..255. Returns false, leaving parent untouched, when both are null.
// Throws std::runtime_error "tile sizes are different!" when the children's planes differ in size.
bool reduce_children(ChildAxis axis, const InflatedTMS* first, const InflatedTMS* second, InflatedTMS& parent);

// reduce_children, then quantise_power of the parent's mean and peak with its scale and
// offset into meanPixels and peakPixels, in one pass over the parent's memory.
bool reduce_and_quantise(ChildAxis axis, const InflatedTMS* first, const InflatedTMS* second, InflatedTMS& parent,
                         cv::Mat& meanPixels, cv::Mat& peakPixels);

// reduce_and_quantise in parts, so that several threads can share one tile:
// prepare_reduction checks the children, sizes the parent and the pixel planes and sets
// the parent's scale and offset (false, leaving everything untouched, without children);
// then reduce_and_quantise_rows fills any split of the rows from reduction_row_ranges,
// in any order or at once, with the same pixels as reduce_and_quantise.
bool prepare_reduction(const InflatedTMS* first, const InflatedTMS* second, InflatedTMS& parent, cv::Mat& meanPixels,
                       cv::Mat& peakPixels);
// Up to `parts` consecutive ranges of whole blocks covering the rows of a parent of `size`.
std::vector<cv::Range> reduction_row_ranges(cv::Size size, int parts);
void reduce_and_quantise_rows(ChildAxis axis, const InflatedTMS* first, const InflatedTMS* second,
                              InflatedTMS& parent, cv::Mat& meanPixels, cv::Mat& peakPixels, cv::Range rows);

}  // namespace telmora
