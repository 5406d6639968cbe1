#include "zelvo/selector_valve.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "zelvo/words.hpp"

namespace zelvo::core {
namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the number that starts at `s`, by [-+]?(?:\d+\.?\d*|\.\d+); 0 when none does.
size_t number_length(std::string_view s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i < s.size() && is_digit(s[i])) {
        while (i < s.size() && is_digit(s[i])) ++i;
        if (i < s.size() && s[i] == '.') ++i;
        while (i < s.size() && is_digit(s[i])) ++i;
        return i;
    }
    if (i + 1 < s.size() && s[i] == '.' && is_digit(s[i + 1])) {
        i += 2;
        while (i < s.size() && is_digit(s[i])) ++i;
        return i;
    }
    return 0;
}

}  // namespace

double port_fraction(double increment, long long port) noexcept {
    return increment * static_cast<double>(port - 1);
}

std::optional<std::string_view> axis_value_text(std::string_view line,
                                                std::string_view axis) noexcept {
    // Leftmost match wins. The blanks are taken greedily: giving one back would leave a blank
    // where the number must start, so backtracking can never find another match.
    for (size_t start = line.find(axis); start != std::string_view::npos;
         start = line.find(axis, start + 1)) {
        size_t i = start + axis.size();
        while (i < line.size() && is_py_space(static_cast<unsigned char>(line[i]))) ++i;
        if (size_t n = number_length(line.substr(i))) return line.substr(i, n);
    }
    return std::nullopt;
}

double decimal_value(std::string_view text) noexcept {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    double value = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                     std::chars_format::fixed);
    (void)end;
    if (ec == std::errc::result_out_of_range) {
        // Without an exponent, only a non-zero digit before the point can make it too large;
        // otherwise it is too small and reads as zero, as float() reads it.
        bool large = false;
        for (char c : text) {
            if (c == '.') break;
            if (c != '0') large = true;
        }
        value = large ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc()) {
        value = std::numeric_limits<double>::quiet_NaN();  // not a number text at all
    }
    return negative ? -value : value;
}

PortReading port_from_rotation(double rotation, double increment, long long num_ports) noexcept {
    using Kind = PortReading::Kind;
    if (increment == 0.0) return {Kind::division_by_zero, 0};
    // nearbyint under the default rounding mode rounds half to even, as round() does.
    double steps = std::nearbyint(rotation / increment);
    if (std::isnan(steps)) return {Kind::not_a_number, 0};
    if (std::isinf(steps)) return {Kind::infinite, 0};
    // 2**63 and beyond exceed every num_ports and would not fit the integer below.
    if (steps < 0.0 || steps > static_cast<double>(num_ports) || steps >= 0x1p63)
        return {Kind::outside, 0};
    if (num_ports == 0) return {Kind::modulo_by_zero, 0};
    return {Kind::port, static_cast<long long>(steps) % num_ports + 1};
}

double port_travel_seconds(double delta, double increment, double rpm) noexcept {
    return ((delta * increment) * 60.0) / rpm;
}

double home_seconds(double delta, double increment, double rpm, double floor) noexcept {
    double travel = port_travel_seconds(delta > 1.0 ? delta : 1.0, increment, rpm);
    return floor > travel ? floor : travel;
}

}  // namespace zelvo::core
