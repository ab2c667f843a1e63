#pragma once
// Linear power to the 8-bit pixels of a tile plane: k ln(v) decibels, then dB * scale +
// offset rounded to the nearest integer and clamped to 0..255; zero power (and anything
// not positive) gives 0. The pixels are those of OpenCV's log and conversion to 8 bits,
// byte for byte, but most are decided without a full-precision logarithm: a fast logarithm
// whose error, with that of OpenCV's, stays within a bound tells where the result lies; a
// value within that bound of a rounding boundary (or a subnormal or infinite one) takes
// OpenCV's own path.

#include <cstdint>

#include <opencv2/core.hpp>

namespace telmora {

// Throws std::runtime_error unless scale is finite and positive and offset finite:
// any other pair cannot map pixels back to decibels.
void check_quantisation(double scale, double offset);

class DecibelQuantiser {
public:
    // The fast path's vectors: the widest this processor has (sixteen lanes with AVX-512),
    // or eight lanes. Both give the same pixels.
    enum class FastLanes { Widest, Eight };

    // Throws as check_quantisation does.
    DecibelQuantiser(double scale, double offset, FastLanes lanes = FastLanes::Widest);

    // `linear` is 32-bit float, `pixels` 8-bit of its size (allocated by the caller).
    void quantise(const cv::Mat& linear, cv::Mat& pixels) const;
    // The same through OpenCV's log and conversion alone, for every pixel.
    void quantiseExact(const cv::Mat& linear, cv::Mat& pixels) const;

    // Whether this machine and this scale take the fast path at all.
    bool fast() const { return fast_; }

    // The fast path's logarithm of n positive normal floats (others give nonsense); false,
    // leaving `out` untouched, on a machine without the fast path.
    static bool fastLog(const float* in, float* out, int n);

private:
    // The exact path for `count` values, whose pixels may lie anywhere.
    void exactValues(const float* in, std::uint8_t* const* out, int count) const;

    double alpha_;   // k * scale: pixel = alpha * ln(v) + offset
    double offset_;
    // A pixel is decided when its unrounded fast value lies closer than this to the nearest
    // integer: 0.5 less the bound on how far that value and OpenCV's may lie apart.
    float threshold_ = 0.0f;
    bool fast_ = false;
    bool sixteenLanes_ = false;
};

}  // namespace telmora
