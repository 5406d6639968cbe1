/*
 * Maps a pump volume to a model code and speed ceiling, builds the valve, home, speed and stroke
 * commands, and writes refusal and status texts, time estimates and a reply number scanner. Each
 * refusal helper returns nullopt when its argument passes, and otherwise returns the whole
 * message, with values in g3's three significant digits or f0's whole numbers. The codes from
 * syringe_model are the keys of the ceiling table.
 */
#include "zelvo/syringe.hpp"

#include <cmath>

#include "zelvo/pytext.hpp"
#include "zelvo/selector_valve.hpp"
#include "zelvo/words.hpp"

namespace zelvo::core {

namespace {

constexpr std::string_view kMicro = "\xC2\xB5";  // U+00B5, the micro sign

std::string g3(double x) { return py_format_general(x, 3); }
std::string f0(double x) { return py_format_fixed(x, 0); }

std::string str(std::string_view a) { return std::string(a); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Models.

SyringeModel syringe_model(double pump_volume) {
    // Exact equality picks the model. Only 100 and 5000 get their own codes, and every other
    // volume, even 1000.5, falls to code 4.
    if (pump_volume == 100.0) return {16, "Zelvo Piston 100 \xC2\xB5L"};
    if (pump_volume == 5000.0) return {12, "Zelvo Piston 5 mL"};
    return {4, "Zelvo Piston 1 mL"};
}

// This is a full volume every five seconds, expressed per minute: 1000 gives 12000.
double syringe_homing_speed(double pump_volume) { return pump_volume * 60.0 / 5.0; }

std::span<const SyringeCeiling> syringe_speed_ceilings() {
    // Just under the firmware's motor-speed limit (about 6.85 rev/s, 10 turns a stroke).
    static constexpr SyringeCeiling kCeilings[] = {{16, 4000.0}, {4, 40000.0}, {12, 200000.0}};
    return kCeilings;
}

// ---------------------------------------------------------------------------------------------
// Commands.

std::string valve_select_command(int valve) {
    std::string flags;
    const char letters[] = {'X', 'Y'};
    for (int i = 0; i < 2; ++i) {
        flags += letters[i];
        // Only the chosen index gets 1: valve 0 gives "G31 X1 Y0", valve 1 gives "G31 X0 Y1", and
        // any other value gives "G31 X0 Y0".
        flags += (i == valve) ? '1' : '0';
        flags += ' ';
    }
    flags.pop_back();  // the pieces end in a blank; the joined text is stripped
    return "G31 " + flags;
}

std::string home_command(std::string_view axis, bool wait) {
    return "G11 " + str(axis) + (wait ? " W1" : " W0");
}

std::string speed_command(std::string_view axis, double speed) {
    // No blank separates axis and number, so axis "X" with 1500 gives "G2 X1500.0".
    return "G2 " + str(axis) + py_float_repr(speed);
}

std::string stroke_command(std::string_view axis, double target, bool wait) {
    return "G7 " + str(axis) + py_float_repr(target) + (wait ? " W1" : " W0");
}

// ---------------------------------------------------------------------------------------------
// Argument rules.

std::optional<std::string> speed_refusal(std::string_view name, double speed) {
    // Zero, negative values and NaN all fail this test and are refused.
    if (speed > 0) return std::nullopt;
    return str(name) + ": speed must be positive (got " + g3(speed) + " " + str(kMicro) +
           "l/min).";
}

std::optional<std::string> ceiling_refusal(std::string_view name, double speed, double max_speed) {
    // Written as a negated test, so a NaN speed passes, as does a speed equal to the ceiling.
    if (!(speed > max_speed)) return std::nullopt;
    return "Speed " + f0(speed) + " " + str(kMicro) + "l/min exceeds " + str(name) +
           " maximum of " + f0(max_speed) + " " + str(kMicro) + "l/min.";
}

std::optional<std::string> stroke_refusal(std::string_view name, double target,
                                          double piston_volume) {
    // Both ends are inclusive. A NaN target fails both comparisons and is refused.
    if (0 <= target && target <= piston_volume) return std::nullopt;
    return str(name) + ": target volume " + g3(target) + " " + str(kMicro) +
           "l is outside the pump's stroke [0, " + g3(piston_volume) + "] " + str(kMicro) + "l.";
}

std::optional<std::string> relative_volume_refusal(std::string_view name, Stroke stroke,
                                                   double volume) {
    // Zero passes and only a negative volume is refused; the message names the call that moves the
    // other way.
    if (!(volume < 0)) return std::nullopt;
    bool in = stroke == Stroke::aspirate;
    return str(name) + ": " + (in ? "aspirate" : "dispense") + " volume must not be negative (got " +
           g3(volume) + " " + str(kMicro) + "l); use " + (in ? "dispense" : "aspirate") +
           "() to move the piston the other way.";
}

double stroke_target(Stroke stroke, double position, double volume) noexcept {
    // From position 200, a volume of 50 aims at 250 when aspirating and at 150 when dispensing.
    return stroke == Stroke::aspirate ? position + volume : position - volume;
}

std::optional<std::string> capacity_refusal(double volume, double target, double piston_volume) {
    // A target exactly at piston_volume is allowed; only going past it is refused.
    if (!(target > piston_volume)) return std::nullopt;
    return "Aspirate " + g3(volume) + " " + str(kMicro) + "l would exceed pump capacity (" +
           g3(piston_volume) + " " + str(kMicro) + "l).";
}

std::optional<std::string> below_home_refusal(double volume, double target, double position) {
    // Reaching exactly 0 is allowed; only a negative target is refused.
    if (!(target < 0)) return std::nullopt;
    return "Dispense " + g3(volume) + " " + str(kMicro) + "l would go below 0 (current position " +
           g3(position) + " " + str(kMicro) + "l).";
}

std::string unknown_position_message(std::string_view name) {
    return str(name) +
           ": piston position is unknown (a prior move is still in flight, was stopped, or a "
           "non-blocking run()/home() has not been confirmed complete) \xE2\x80\x94 home() "
           "(wait=True) to re-establish a known position before using the relative API.";
}

// ---------------------------------------------------------------------------------------------
// Time estimates.

double move_estimate(double position, double target, double speed) noexcept {
    // Distance times 60 over the speed: 250 to 150 at 1000 gives 100 * 60 / 1000 = 6.
    return std::fabs(position - target) * 60.0 / speed;
}

std::string zero_speed_message(std::string_view name) {
    return "Speed of " + str(name) + " set to 0.";
}

double home_estimate(double piston_volume, double homing_speed) noexcept {
    return stroke_midpoint(piston_volume) * 60.0 / homing_speed;
}

std::string zero_homing_speed_message(std::string_view name) {
    return "Homing speed of " + str(name) + " is 0.";
}

// ---------------------------------------------------------------------------------------------
// Reply scanning.

std::optional<std::string_view> first_number(std::string_view text) noexcept {
    // The leftmost position where number_length_at finds a number wins. "pos=+12.5ul" gives
    // "+12.5", "-x5" gives "5", and "1.2.3" gives "1.2".
    for (size_t i = 0; i < text.size(); ++i)
        if (size_t n = number_length_at(text, i)) return text.substr(i, n);
    return std::nullopt;
}

}  // namespace zelvo::core
