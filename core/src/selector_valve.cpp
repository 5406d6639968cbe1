#include "zelvo/selector_valve.hpp"

#include <cmath>
#include <limits>

#include "zelvo/decimal.hpp"
#include "zelvo/words.hpp"

namespace zelvo::core {

// The optional sign is greedy; without a digit or ".digit" after it the regex finds no match
// at i either.
std::size_t number_length_at(std::string_view text, std::size_t i) noexcept {
    std::size_t j = i;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && is_digit(text[j])) {
        while (j < text.size() && is_digit(text[j])) ++j;
        if (j < text.size() && text[j] == '.') ++j;
        while (j < text.size() && is_digit(text[j])) ++j;
        return j - i;
    }
    if (j + 1 < text.size() && text[j] == '.' && is_digit(text[j + 1])) {
        j += 1;
        while (j < text.size() && is_digit(text[j])) ++j;
        return j - i;
    }
    return 0;
}

std::optional<std::string_view> axis_number(std::string_view text, std::string_view axis) noexcept {
    for (std::size_t i = 0; i + axis.size() <= text.size(); ++i) {
        if (text.compare(i, axis.size(), axis) != 0) continue;
        // \s* is greedy, and a number never starts with white space, so skipping all of it is
        // the only way the rest can match.
        std::size_t j = i + axis.size();
        while (j < text.size() && is_py_space(static_cast<unsigned char>(text[j]))) ++j;
        if (std::size_t n = number_length_at(text, j)) return text.substr(j, n);
    }
    return std::nullopt;
}

double port_fraction(double increment, long long port) noexcept {
    return increment * static_cast<double>(port - 1);
}

double decimal_value(std::string_view text) noexcept {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const DecimalRead read = read_decimal(text);
    double value = 0.0;
    switch (read.status) {
        case DecimalRead::Status::ok: value = read.value; break;
        case DecimalRead::Status::too_large: value = std::numeric_limits<double>::infinity(); break;
        case DecimalRead::Status::too_small: value = 0.0; break;  // as float() reads it
        case DecimalRead::Status::no_number:  // not a number text at all
            value = std::numeric_limits<double>::quiet_NaN();
            break;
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
