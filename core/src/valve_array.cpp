/*
 * Builds a G31 command with one letter-and-digit pair per valve, for example "G31 A1 B0".
 */
#include "zelvo/valve_array.hpp"

namespace zelvo::core {

std::string valve_set_command(std::span<const ValveFlag> valves) {
    std::string out = "G31 ";
    for (size_t i = 0; i < valves.size(); ++i) {
        if (i) out += ' ';
        out += valves[i].letter;
        out += valves[i].energised ? '1' : '0';
    }
    return out;
}

}  // namespace zelvo::core
