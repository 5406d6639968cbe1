// The solenoid valve array's valve numbers and its configuration command.
// Pure functions: they never throw.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zelvo::core {

// Callers number the valves 1 to 8. The bounds are fixed: they do not follow the number of
// axis letters a driver names.
constexpr long long kFirstValve = 1;
constexpr long long kLastValve = 8;

constexpr bool is_valve_number(long long v) noexcept { return v >= kFirstValve && v <= kLastValve; }

// One valve of the configuration: its axis letter and whether it is to be energised.
struct ValveFlag {
    std::string_view letter;
    bool energised;
};

// "G31 X1 Y0 Z1 ...": "G31 " and one word per valve, the letter followed by 1 or 0, joined by
// single blanks.
std::string valve_set_command(std::span<const ValveFlag> valves);

}  // namespace zelvo::core
