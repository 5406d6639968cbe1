// The rotary selector valve's numbers: ports as fractions of one turn of the rotor, the rotor
// position read back from the number of a position reply, and the travel-time estimates. Its commands have
// the stages' shapes (G10, G0, G5, M300 on one axis; see stage.hpp). Pure functions: they never
// throw and never touch the hardware.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace zelvo::core {

// The fraction of one turn at which `port` sits: increment * (port - 1), the double product as
// computed, not rounded (port 6 at 1/12 gives the double just below 5/12).
double port_fraction(double increment, long long port) noexcept;

// Reading a position reply, exact for ASCII text (callers holding other text use the module's
// _POS_VALUE_TEMPLATE). A number is an optional sign, then digits with an optional point and
// fraction, or a point and digits; no exponent.

// The length of the number starting exactly at i, 0 when none starts there.
std::size_t number_length_at(std::string_view text, std::size_t i) noexcept;

// re.search(re.escape(axis) + r"\s*([-+]?(?:\d+\.?\d*|\.\d+))", text).group(1): the number after
// the first occurrence of the axis letter that is followed (after any white space) by one. The
// syringe pump reads its position replies with it too.
std::optional<std::string_view> axis_number(std::string_view text, std::string_view axis) noexcept;

// float(text) for a number text of a position reply (an optional sign, digits with an optional
// point and fraction or a point and digits, no exponent; see axis_number): the nearest double, a magnitude beyond
// the double range as an infinity and one below it as a zero, each keeping its sign.
double decimal_value(std::string_view text) noexcept;

// The port a rotor position (in turns) stands for: the position divided by the increment,
// rounded to the nearest integer with ties to even (the step count), which must lie in
// 0..num_ports; the count modulo num_ports, plus 1, is the port, so a full turn reads port 1.
// Each failure names the interpreter error the same arithmetic would raise in Python.
struct PortReading {
    enum class Kind {
        port,              // `port` holds the result
        outside,           // step count below 0 or above num_ports
        infinite,          // quotient infinite: OverflowError converting it to an integer
        not_a_number,      // quotient NaN: ValueError converting it to an integer
        division_by_zero,  // increment is zero: ZeroDivisionError
        modulo_by_zero,    // num_ports is zero and the count 0: ZeroDivisionError
    };
    Kind kind;
    long long port;
};
PortReading port_from_rotation(double rotation, double increment, long long num_ports) noexcept;

// Seconds to turn the rotor `delta` ports at `rpm` revolutions per minute:
// ((delta * increment) * 60.0) / rpm, in exactly this order. The caller refuses a zero speed.
double port_travel_seconds(double delta, double increment, double rpm) noexcept;

// Seconds for a home from `delta` ports away: the travel of at least one port, but never less
// than `floor`.
double home_seconds(double delta, double increment, double rpm, double floor) noexcept;

}  // namespace zelvo::core
