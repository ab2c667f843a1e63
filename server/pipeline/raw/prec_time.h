#pragma once
// Time value of the tiling pipeline: whole seconds and the fraction of a second
// kept apart, so sample-level resolution survives at Unix times near 1.7e9 s.
// Serves both as a point in time (Unix seconds) and as a duration.
// Every operation that would leave the 64-bit range of whole seconds (or meets a value
// that is not a finite number) raises std::overflow_error instead of wrapping around.

#include <concepts>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace telmora {

struct PrecTime {
    std::int64_t seconds = 0;
    double fraction = 0.0;

    PrecTime() = default;
    // Splits off whole seconds by truncation toward zero: -0.5 becomes (0, -0.5).
    PrecTime(double x);  // NOLINT(google-explicit-constructor): a plain number of seconds is a time
    // Stored as given, without normalising.
    PrecTime(std::int64_t whole_seconds, double fraction_of_second) : seconds(whole_seconds), fraction(fraction_of_second) {}

    double to_double() const { return static_cast<double>(seconds) + fraction; }
    // "<seconds>.<fraction as 15 digits>"; values below zero are written with a leading minus.
    std::string to_string() const;

    PrecTime operator+(double d) const;
    PrecTime& operator+=(double d);
    PrecTime operator-(double d) const;
    PrecTime operator+(const PrecTime& o) const;
    PrecTime operator-(const PrecTime& o) const;

    // Negative factors raise "PrecTime::operator*(): other < 0".
    PrecTime operator*(double a) const;
    template <std::integral I>
    PrecTime operator*(I n) const {
        if (std::cmp_greater(n, std::numeric_limits<std::int64_t>::max())) throw_factor_overflow();
        return multiply(static_cast<std::int64_t>(n), std::cmp_less(n, 0));
    }
    // Zero or negative divisors raise "PrecTime::operator/(): other <= 0".
    PrecTime operator/(double a) const;
    PrecTime operator/(const PrecTime& o) const;

    // Comparisons use the full value seconds + fraction with a tolerance of 1e-12 s,
    // so they hold for fractions outside [0, 1) left by arithmetic with plain numbers.
    bool operator<(const PrecTime& o) const;
    bool operator>(const PrecTime& o) const;
    bool operator!=(const PrecTime& o) const;
    bool operator==(const PrecTime& o) const { return !(*this != o); }
    bool operator<=(double d) const;

private:
    PrecTime multiply(std::int64_t n, bool negative) const;
    [[noreturn]] void throw_factor_overflow() const;
    // Signed difference of the values, exact enough near zero for the tolerance test.
    double difference(const PrecTime& o) const;
};

std::ostream& operator<<(std::ostream& out, const PrecTime& t);

}  // namespace telmora

template <>
struct fmt::formatter<telmora::PrecTime> : fmt::formatter<std::string> {
    template <typename FormatContext>
    auto format(const telmora::PrecTime& t, FormatContext& ctx) const {
        return fmt::formatter<std::string>::format(t.to_string(), ctx);
    }
};
