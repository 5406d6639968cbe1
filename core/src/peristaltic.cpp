/*
 * Turns a peristaltic pump's flow and volume into motor speeds, revolutions and run times from a
 * calibration that pairs a flow with an rpm, and writes the pump's speed, move and roller
 * commands.
 */
#include "zelvo/peristaltic.hpp"

#include "zelvo/pytext.hpp"

namespace zelvo::core {

namespace {

constexpr int kDecimals = 4;  // speed words and revolutions are written to 1e-4

std::string axis_command(std::string_view code, std::string_view axis) {
    std::string out(code);
    out += ' ';
    out += axis;
    return out;
}

}  // namespace

// RPM scales linearly with flow: with a calibration of 10 flow at 60 rpm, a flow rate of 5 gives
// 30; a zero calibration flow gives nullopt instead of dividing.
std::optional<double> pump_motor_rpm(double flow_rate, PumpCalibration cal) {
    if (cal.flow == 0.0) return std::nullopt;
    return flow_rate * cal.rpm / cal.flow;
}

std::optional<double> pump_speed_word(double flow_rate, PumpCalibration cal,
                                      double rev_per_sec_to_g2) {
    // The word is revolutions per second, flow_rate * rpm / (60 * flow), converted by
    // rev_per_sec_to_g2 and rounded to four decimals.
    double divisor = 60.0 * cal.flow;
    if (divisor == 0.0) return std::nullopt;
    return py_round(flow_rate * cal.rpm * rev_per_sec_to_g2 / divisor, kDecimals);
}

std::optional<double> pump_revolutions(double volume, PumpCalibration cal) {
    if (cal.flow == 0.0) return std::nullopt;
    return py_round(volume * cal.rpm / cal.flow, kDecimals);
}

double pump_run_seconds(double flow_rate, double volume) { return volume * 60.0 / flow_rate; }

bool is_reverse_direction(std::string_view lowered) {
    return lowered == "ccw" || lowered == "cc-wise";
}

std::string pump_speed_command(std::string_view axis, std::string_view word) {
    std::string out = axis_command("G2", axis);
    out += word;
    return out;
}

std::string pump_move_command(std::string_view axis, double revolutions, bool wait) {
    return axis_command("G0", axis) + py_float_repr(revolutions) + (wait ? " W1" : " W0");
}

std::string pump_rollers_command(std::string_view axis, std::string_view count) {
    std::string out = axis_command("M710", axis);
    out += count;
    return out;
}

}  // namespace zelvo::core
