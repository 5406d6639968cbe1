// The syringe pump's models, commands, argument rules, estimates and reply scanning. Volumes in
// microlitres, speeds in microlitres per minute, durations in seconds. Pure functions: they
// never throw on bad input (NaN and infinity included) and never touch an instrument.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelvo::core {

// ---------------------------------------------------------------------------------------------
// Models.

struct SyringeModel {
    int type_code;
    const char *name;  // UTF-8; the 100 uL model's name carries the micro sign U+00B5
};

// The model for a syringe volume, by exact equality: 100.0 and 5000.0 name their models, every
// other volume (NaN included) is the 1 mL model.
SyringeModel syringe_model(double pump_volume);

// The speed assumed for homing: one full stroke in 5 s, multiplied first, then divided.
double syringe_homing_speed(double pump_volume);

struct SyringeCeiling {
    int type_code;
    double max_speed;
};

// Speed ceilings by type code, in the order the class table lists them.
std::span<const SyringeCeiling> syringe_speed_ceilings();

// ---------------------------------------------------------------------------------------------
// Commands. `axis` is the pump's axis letter as its "{}" text; numbers are written as the
// interpreter prints a float (10000.0, 0.5, 1e-05) and wait flags as W1 or W0.

// The valve a selection means: 1 only for exactly 1; every other integer falls back to the
// priming valve 0.
constexpr int syringe_valve(long long requested) noexcept { return requested == 1 ? 1 : 0; }

// "G31 X1 Y0" for valve 0, "G31 X0 Y1" for valve 1: X carries valve 0's flag, Y valve 1's.
std::string valve_select_command(int valve);

std::string home_command(std::string_view axis, bool wait);              // "G11 X W1"
std::string speed_command(std::string_view axis, double speed);          // "G2 X10000.0"
std::string stroke_command(std::string_view axis, double target, bool wait);  // "G7 X0.5 W0"

// ---------------------------------------------------------------------------------------------
// Argument rules of the moves. Each answers the refusal's message, with the pump's `name` (UTF-8)
// filled in, or nullopt when the arguments pass. An absolute move applies them in this order,
// each reading only what it needs, so a ceiling or stroke is looked up only once the earlier
// rules have passed.

// The speed must be positive (a NaN speed is refused here too, rather than written into the
// speed command).
std::optional<std::string> speed_refusal(std::string_view name, double speed);

// The speed must not be above `max_speed`; the ceiling itself passes.
std::optional<std::string> ceiling_refusal(std::string_view name, double speed, double max_speed);

// The target must lie in [0, piston_volume], both ends included.
std::optional<std::string> stroke_refusal(std::string_view name, double target,
                                          double piston_volume);

enum class Stroke { aspirate, dispense };

// A relative move's volume before the position is looked at: it must not be negative.
std::optional<std::string> relative_volume_refusal(std::string_view name, Stroke stroke,
                                                   double volume);

// A relative move's absolute target: position + volume when aspirating, position - volume
// when dispensing, a plain floating-point sum or difference.
double stroke_target(Stroke stroke, double position, double volume) noexcept;

// A relative move's target refused when it leaves the stroke at the end it moves towards (a
// target on the end itself passes): aspirating beyond `piston_volume`, naming the volume asked
// for; dispensing below 0, naming the position it started from.
std::optional<std::string> capacity_refusal(double volume, double target, double piston_volume);
std::optional<std::string> below_home_refusal(double volume, double target, double position);

// The message of a relative move while the tracked position is unknown.
std::string unknown_position_message(std::string_view name);

// ---------------------------------------------------------------------------------------------
// Time estimates.

// Seconds to move from `position` to `target` at `speed`: |position - target| * 60 / speed,
// multiplied first. A negative speed gives a negative duration. Callers refuse a zero speed
// (either sign) first, with this message.
double move_estimate(double position, double target, double speed) noexcept;
std::string zero_speed_message(std::string_view name);

// Seconds to home from mid-stroke: (piston_volume / 2) * 60 / homing_speed. Callers refuse a
// zero homing speed first, with this message.
double home_estimate(double piston_volume, double homing_speed) noexcept;
std::string zero_homing_speed_message(std::string_view name);

// The middle of the stroke, taken for the position while it is unknown.
constexpr double stroke_midpoint(double piston_volume) noexcept { return piston_volume / 2.0; }

// ---------------------------------------------------------------------------------------------
// Reply scanning, exact for ASCII text (callers holding other text use the interpreter's
// patterns). A number is the position reply's (see selector_valve.hpp): an optional sign, then
// digits with an optional point and fraction, or a point and digits; no exponent. The number
// after the pump's axis letter is read with the selector valve's axis_number.

// re.search(r"[-+]?(?:\d+\.?\d*|\.\d+)", text).group(): the leftmost number, as a view into
// `text`.
std::optional<std::string_view> first_number(std::string_view text) noexcept;

}  // namespace zelvo::core
