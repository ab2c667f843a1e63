#include "server/pipeline/raw/prec_time.h"

#include <cmath>
#include <stdexcept>

namespace telmora {

namespace {

constexpr double kTolerance = 1e-12;

std::int64_t truncate(double x) { return static_cast<std::int64_t>(x); }

std::string fraction_digits(double fraction) {
    return fmt::format("{:0>15}", truncate(fraction * 1e15));
}

}  // namespace

PrecTime::PrecTime(double x) : seconds(truncate(x)), fraction(x - static_cast<double>(truncate(x))) {}

std::string PrecTime::to_string() const {
    // Normalise a copy so the text shows the value even when the fraction has left [0, 1).
    const double carry = std::floor(fraction);
    std::int64_t whole = seconds + truncate(carry);
    double part = fraction - carry;
    if (part >= 1.0) {
        whole += 1;
        part = 0.0;
    }
    if (whole >= 0) return fmt::format("{}.{}", whole, fraction_digits(part));
    // whole + part with whole < 0 is -((-whole - 1) + (1 - part)).
    if (part == 0.0) return fmt::format("{}.{}", whole, fraction_digits(0.0));
    return fmt::format("-{}.{}", -(whole + 1), fraction_digits(1.0 - part));
}

PrecTime PrecTime::operator+(double d) const {
    const double x = fraction + d;
    const std::int64_t w = truncate(x);
    return {seconds + w, x - static_cast<double>(w)};
}

PrecTime& PrecTime::operator+=(double d) {
    *this = *this + d;
    return *this;
}

PrecTime PrecTime::operator-(double d) const {
    const double x = fraction - d;
    const std::int64_t w = truncate(x);
    return {seconds + w, x - static_cast<double>(w)};
}

PrecTime PrecTime::operator+(const PrecTime& o) const {
    const double x = fraction + o.fraction;
    if (x >= 1.0) return {seconds + o.seconds + 1, x - 1.0};
    return {seconds + o.seconds, x};
}

PrecTime PrecTime::operator-(const PrecTime& o) const {
    const double x = fraction - o.fraction;
    if (x < 0.0) return {seconds - o.seconds - 1, x + 1.0};
    return {seconds - o.seconds, x};
}

PrecTime PrecTime::operator*(double a) const {
    if (a < 0.0) throw std::runtime_error("PrecTime::operator*(): other < 0");
    // The sub-second part of seconds * a joins the scaled fraction before the second split.
    const double p = static_cast<double>(seconds) * a;
    const std::int64_t w = truncate(p);
    const double c = fraction * a + (p - static_cast<double>(w));
    const std::int64_t v = truncate(c);
    return {w + v, c - static_cast<double>(v)};
}

PrecTime PrecTime::multiply(std::int64_t n, bool negative) const {
    if (negative) throw std::runtime_error("PrecTime::operator*(): other < 0");
    const double x = static_cast<double>(n) * fraction;
    const std::int64_t v = truncate(x);
    return {n * seconds + v, x - static_cast<double>(v)};
}

PrecTime PrecTime::operator/(double a) const {
    if (!(a > 0.0)) throw std::runtime_error("PrecTime::operator/(): other <= 0");
    const double q = static_cast<double>(seconds) / a;
    const std::int64_t w = truncate(q);
    const double c = fraction / a + (q - static_cast<double>(w));
    if (c >= 1.0) return {w + 1, c - 1.0};
    return {w, c};
}

PrecTime PrecTime::operator/(const PrecTime& o) const { return *this / o.to_double(); }

double PrecTime::difference(const PrecTime& o) const {
    return static_cast<double>(seconds - o.seconds) + (fraction - o.fraction);
}

bool PrecTime::operator<(const PrecTime& o) const { return difference(o) <= -kTolerance; }

bool PrecTime::operator>(const PrecTime& o) const { return difference(o) >= kTolerance; }

bool PrecTime::operator!=(const PrecTime& o) const { return std::abs(difference(o)) >= kTolerance; }

bool PrecTime::operator<=(double d) const {
    const std::int64_t t = truncate(d);
    const double f = d - static_cast<double>(t);
    return difference(PrecTime(t, f)) < kTolerance;
}

std::ostream& operator<<(std::ostream& out, const PrecTime& t) { return out << t.to_string(); }

}  // namespace telmora
