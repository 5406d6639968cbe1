// Command texts of the driver verbs that every motor family shares (stop, reset, resume, the
// position query), and of the gas board's setpoint write. Pure text: the caller frames each in
// the envelope through send_command.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zelvo::core {

// "{code} {axis} {axis}...{tail}": the code, a blank, the axis letters joined by single blanks,
// then the tail ("G3 X Y" + "0"). Every command addressed to a list of axes is built by it.
std::string axes_command(std::string_view code, std::span<const std::string_view> axes,
                         std::string_view tail = "");

// The stop command on the given axes: "G3 X0" for one axis, "G3 X Y0" for two (the 0 follows
// the last letter only).
std::string stop_command(std::span<const std::string_view> axes);

// The position-counter reset on the given axes: "G4 X", "G4 X Y".
std::string reset_command(std::span<const std::string_view> axes);

// The resume command on the given axes: "G5 X0" for one axis, "G5 X Y0" for two (the 0
// follows the last letter only): continues a stopped move.
std::string resume_command(std::span<const std::string_view> axes);

// The position query on the given axes: "M300 X", "M300 X Y".
std::string position_query(std::span<const std::string_view> axes);

// The same two commands for a motor with a single axis, given as its "{}" text.
inline std::string resume_command(std::string_view axis) {
    return resume_command(std::span<const std::string_view>(&axis, 1));
}
inline std::string position_query(std::string_view axis) {
    return position_query(std::span<const std::string_view>(&axis, 1));
}

// The gas board's setpoint write: "G0 C{channel} X{value}" with the channel's decimal digits
// and the value as the interpreter prints a float ("0.0", "0.25", "1e-05", "-0.0", "nan").
std::string setpoint_command(std::string_view channel, double value);

}  // namespace zelvo::core
