#include "server/pipeline/raw/prec_time.h"

#include <cmath>
#include <stdexcept>

namespace telmora {

namespace {

constexpr double kTolerance = 1e-12;
// 2^63: the doubles in [-kWholeLimit, kWholeLimit) truncate to a 64-bit integer.
constexpr double kWholeLimit = 9223372036854775808.0;

// Whole seconds of x toward zero; a value beyond the 64-bit range (or NaN) would make
// the conversion undefined, so it is refused.
std::int64_t truncate(double x) {
    if (!(x >= -kWholeLimit && x < kWholeLimit)) {
        throw std::overflow_error(fmt::format("PrecTime: {} seconds is outside the range of the time arithmetic", x));
    }
    return static_cast<std::int64_t>(x);
}

std::int64_t add_seconds(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        throw std::overflow_error(fmt::format("PrecTime: {} + {} seconds overflows the time arithmetic", a, b));
    }
    return sum;
}

std::int64_t subtract_seconds(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) {
        throw std::overflow_error(fmt::format("PrecTime: {} - {} seconds overflows the time arithmetic", a, b));
    }
    return difference;
}

std::int64_t multiply_seconds(std::int64_t a, std::int64_t n) {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(a, n, &product)) {
        throw std::overflow_error(fmt::format("PrecTime: {} seconds x {} overflows the time arithmetic", a, n));
    }
    return product;
}

std::string fraction_digits(double fraction) {
    return fmt::format("{:0>15}", truncate(fraction * 1e15));
}

}  // namespace

PrecTime::PrecTime(double x) : seconds(truncate(x)), fraction(x - static_cast<double>(truncate(x))) {}

std::string PrecTime::to_string() const {
    // Normalise a copy so the text shows the value even when the fraction has left [0, 1).
    const double carry = std::floor(fraction);
    std::int64_t whole = add_seconds(seconds, truncate(carry));
    double part = fraction - carry;
    if (part >= 1.0) {
        whole = add_seconds(whole, 1);
        part = 0.0;
    }
    if (whole >= 0) return fmt::format("{}.{}", whole, fraction_digits(part));
    // whole + part with whole < 0 is -((-whole - 1) + (1 - part)).
    if (part == 0.0) return fmt::format("{}.{}", whole, fraction_digits(0.0));
    // -(whole + 1) fits even for the lowest whole.
    return fmt::format("-{}.{}", -(whole + 1), fraction_digits(1.0 - part));
}

PrecTime PrecTime::operator+(double d) const {
    const double x = fraction + d;
    const std::int64_t w = truncate(x);
    return {add_seconds(seconds, w), x - static_cast<double>(w)};
}

PrecTime& PrecTime::operator+=(double d) {
    *this = *this + d;
    return *this;
}

PrecTime PrecTime::operator-(double d) const {
    const double x = fraction - d;
    const std::int64_t w = truncate(x);
    return {add_seconds(seconds, w), x - static_cast<double>(w)};
}

PrecTime PrecTime::operator+(const PrecTime& o) const {
    const double x = fraction + o.fraction;
    const std::int64_t whole = add_seconds(seconds, o.seconds);
    if (x >= 1.0) return {add_seconds(whole, 1), x - 1.0};
    return {whole, x};
}

PrecTime PrecTime::operator-(const PrecTime& o) const {
    const double x = fraction - o.fraction;
    const std::int64_t whole = subtract_seconds(seconds, o.seconds);
    if (x < 0.0) return {subtract_seconds(whole, 1), x + 1.0};
    return {whole, x};
}

PrecTime PrecTime::operator*(double a) const {
    if (a < 0.0) throw std::runtime_error("PrecTime::operator*(): other < 0");
    // The sub-second part of seconds * a joins the scaled fraction before the second split.
    const double p = static_cast<double>(seconds) * a;
    const std::int64_t w = truncate(p);
    const double c = fraction * a + (p - static_cast<double>(w));
    const std::int64_t v = truncate(c);
    return {add_seconds(w, v), c - static_cast<double>(v)};
}

PrecTime PrecTime::multiply(std::int64_t n, bool negative) const {
    if (negative) throw std::runtime_error("PrecTime::operator*(): other < 0");
    const double x = static_cast<double>(n) * fraction;
    const std::int64_t v = truncate(x);
    return {add_seconds(multiply_seconds(seconds, n), v), x - static_cast<double>(v)};
}

void PrecTime::throw_factor_overflow() const {
    throw std::overflow_error(
        fmt::format("PrecTime: {} seconds times a factor above 2^63 overflows the time arithmetic", to_double()));
}

PrecTime PrecTime::operator/(double a) const {
    if (!(a > 0.0)) throw std::runtime_error("PrecTime::operator/(): other <= 0");
    const double q = static_cast<double>(seconds) / a;
    const std::int64_t w = truncate(q);
    const double c = fraction / a + (q - static_cast<double>(w));
    if (c >= 1.0) return {add_seconds(w, 1), c - 1.0};
    return {w, c};
}

PrecTime PrecTime::operator/(const PrecTime& o) const { return *this / o.to_double(); }

double PrecTime::difference(const PrecTime& o) const {
    std::int64_t whole = 0;
    // Values too far apart to subtract in integers differ by far more than the tolerance.
    if (__builtin_sub_overflow(seconds, o.seconds, &whole))
        return static_cast<double>(seconds) - static_cast<double>(o.seconds);
    return static_cast<double>(whole) + (fraction - o.fraction);
}

bool PrecTime::operator<(const PrecTime& o) const { return difference(o) <= -kTolerance; }

bool PrecTime::operator>(const PrecTime& o) const { return difference(o) >= kTolerance; }

bool PrecTime::operator!=(const PrecTime& o) const { return std::abs(difference(o)) >= kTolerance; }

bool PrecTime::operator<=(double d) const {
    // Every time lies below a bound past the range of whole seconds and above one before it.
    if (!(d >= -kWholeLimit && d < kWholeLimit)) return d > 0.0;
    const std::int64_t t = truncate(d);
    const double f = d - static_cast<double>(t);
    return difference(PrecTime(t, f)) < kTolerance;
}

std::ostream& operator<<(std::ostream& out, const PrecTime& t) { return out << t.to_string(); }

}  // namespace telmora
