// The motion stages' commands and arithmetic: homing and absolute moves in millimetres on one
// or two axes (resume and the position query are the shared driver commands of
// driver_commands.hpp), the travel clamps, the duration estimates and the microstep count in a
// position line. Pure: the caller frames each command through send_command and reads the class
// constants it passes in.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelvo::core {

// "G10 X W1" / "G10 X Y W0": home the axes; the firmware reports DONE at the end when waited.
std::string stage_home_command(std::span<const std::string_view> axes, bool wait);

struct AxisTarget {
    std::string_view axis;
    double mm;
};

// "G0 X20.0 W1" / "G0 X100.0 Y150.0 W0": each axis letter directly followed by its target as
// the interpreter prints a float ("45.0", "1e-05", "-0.0").
std::string stage_move_command(std::span<const AxisTarget> targets, bool wait);

// Where a vertical target lands in the travel [0, z_max], and which way it was clamped.
enum class ZClamp { inside, above, below };

struct ZTarget {
    double mm;
    ZClamp clamp;
};

// Above z_max (strictly) gives z_max, else below 0.0 (strictly) gives 0.0, else z itself:
// z_max is not clamped and -0.0 passes unchanged. The caller refuses a NaN target first.
ZTarget clamp_z(double z, double z_max);

// The warnings of a clamped vertical target: the target with three decimals ("50.000",
// "inf"), the limit as the caller's object prints itself.
std::string z_above_warning(std::string_view name, double z, std::string_view z_max_text);
std::string z_below_warning(std::string_view name, double z);

// The gantry's silent clamp of one axis: max when max < v, then 0.0 unless the result is
// greater than 0.0. NaN and minus infinity give 0.0, plus infinity max, -0.0 gives 0.0.
double clamp_to_travel(double v, double max);

// Seconds for a straight move at `speed` mm/s, from the last target to the new one (not
// clamped). The caller refuses a zero speed first.
double stage_run_time(double from, double to, double speed);
double gantry_run_time(double from_x, double from_y, double x, double y, double speed);

// Seconds for a homing run: a fixed second plus half the travel at the homing speed; two
// seconds plus half of each axis's travel on the gantry.
double liftrail_home_time(double z_max, double homing_speed);
double gantry_home_time(double x_max, double y_max, double homing_speed);

// The microstep count of a position line: the first match of POS[:\s]+(-?\d+) anywhere in
// the line, as the captured digits with their sign, or nullopt. Exact for ASCII text only.
std::optional<std::string_view> position_count(std::string_view line);

}  // namespace zelvo::core
