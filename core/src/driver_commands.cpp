/*
 * Builds the G-code commands that act on a list of axes, and a channel setpoint whose value is
 * written as the interpreter prints a float.
 */
#include "zelvo/driver_commands.hpp"

#include "zelvo/pytext.hpp"

namespace zelvo::core {

std::string axes_command(std::string_view code, std::span<const std::string_view> axes,
                         std::string_view tail) {
    std::string out(code);
    out += ' ';
    for (size_t i = 0; i < axes.size(); ++i) {
        if (i) out += ' ';
        out += axes[i];
    }
    // The tail goes straight after the last axis with no blank, so stopping axes X and Y gives "G3
    // X Y0"; with no axes the result is the code, a blank and the tail, as in "G3 0".
    out += tail;
    return out;
}

std::string stop_command(std::span<const std::string_view> axes) {
    return axes_command("G3", axes, "0");
}

std::string reset_command(std::span<const std::string_view> axes) {
    return axes_command("G4", axes, "");
}

std::string resume_command(std::span<const std::string_view> axes) {
    return axes_command("G5", axes, "0");
}

std::string position_query(std::span<const std::string_view> axes) {
    return axes_command("M300", axes, "");
}

std::string setpoint_command(std::string_view channel, double value) {
    std::string out = "G0 C";
    out += channel;
    out += " X";
    out += py_float_repr(value);
    return out;
}

}  // namespace zelvo::core
