// The mass-flow board's command texts, the grammar of its data replies and the arithmetic of its
// readings and settling wait. Reply parsers follow the interpreter's regular expressions (str
// patterns, no flags) and are exact for ASCII text only: callers holding anything else use the
// interpreter's own patterns. Pure functions; nothing here throws on bad input.
#pragma once

#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::core {

// Commands; `channel` and `gas` are the decimal digits of plain integers.
std::string reading_command(std::string_view channel);        // "M300 C{channel} X Y Z W"
std::string gas_query_command(std::string_view channel);      // "M300 C{channel} G"
std::string serial_query_command(std::string_view channel);   // "M311 C{channel}"
std::string gas_select_command(std::string_view channel, std::string_view gas);  // "G10 C{} X{}"

// re.search(r"code:\s*(\d+)", text).group(1): the firmware version code of the M201 line.
std::optional<std::string_view> version_code(std::string_view text) noexcept;

// re.search(r"STATUS:\s*0x([0-9A-Fa-f]+)", text).group(1): the hexadecimal status code.
std::optional<std::string_view> status_digits(std::string_view text) noexcept;

// re.search(r"SERIAL:\s*(\S+)", text).group(1): a controller's serial number.
std::optional<std::string_view> serial_field(std::string_view text) noexcept;

// re.search(r"\bG:\s*(\d+)", text).group(1): the gas number of an M300 G reply.
std::optional<std::string_view> gas_digits(std::string_view text) noexcept;

// The fields of an M300 reading: every match of r"([XYZW]):\s*(-?[\w.]+)", left to right and
// not overlapping; a letter that comes again replaces its earlier value.
struct ReadingFields {
    std::optional<std::string_view> x, y, z, w;
};
ReadingFields reading_fields(std::string_view text) noexcept;

// A wire value (an optionally signed run of decimal digits, nothing else) as a double divided
// by `divisor`, as int(text) / divisor computes it: the integer rounded once to the nearest
// double, then divided.
struct WireValue {
    enum class Status { ok, not_integer, too_large } status;
    double value;  // when ok
};
WireValue scaled_wire_value(std::string_view text, double divisor) noexcept;

// The settling test: |flow - target| <= band, bounds included.
constexpr bool within_band(double flow, double target, double band) noexcept {
    double d = flow - target;
    return (d < 0 ? -d : d) <= band;
}

// A setpoint's range test against the channel's full scale: 0 <= value <= limit, both bounds
// included, and finite, so that no full scale lets an infinite setpoint reach the board. NaN
// fails too (callers refuse it first, with a message of its own).
constexpr bool setpoint_in_range(double value, double limit) noexcept {
    return value >= 0 && value <= limit && value <= std::numeric_limits<double>::max();
}

// The pause between two settling readings: the smaller of the poll period and the time left,
// the poll period on a tie.
constexpr double settle_pause(double poll, double remaining) noexcept {
    return remaining < poll ? remaining : poll;
}

}  // namespace zelvo::core
