// Arithmetic and command texts of the peristaltic pumps.
//
// A pump's calibration is a flow rate (ml/min) measured at a motor speed (RPM); the volume per
// motor revolution is their ratio, and every conversion between the caller's units (ml/min,
// ml) and the motor's (RPM, revolutions, the firmware's G2 speed word) goes through it. Every
// expression keeps the interpreter's order of evaluation, so the doubles match the ones a Python
// caller would compute bit for bit. A division by zero, which the interpreter refuses, answers
// nullopt; the binding raises the interpreter's ZeroDivisionError for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelvo::core {

struct PumpCalibration {
    double flow;  // ml/min measured at `rpm`
    double rpm;   // motor speed of that measurement
};

// Motor speed in RPM that drives `flow_rate` ml/min: flow_rate * rpm / flow.
std::optional<double> pump_motor_rpm(double flow_rate, PumpCalibration cal);

// The G2 speed word for `flow_rate` ml/min: motor revolutions per second times the firmware's
// factor, flow_rate * rpm * factor / (60.0 * flow), rounded to 4 decimal places as round()
// rounds a float. Independent of the RPM the calibration was taken at.
std::optional<double> pump_speed_word(double flow_rate, PumpCalibration cal,
                                      double rev_per_sec_to_g2);

// Signed motor revolutions that move `volume` ml: volume * rpm / flow, rounded to 4 places.
std::optional<double> pump_revolutions(double volume, PumpCalibration cal);

// Seconds that `volume` ml takes at `flow_rate` ml/min: (volume * 60.0) / flow_rate. The
// caller has refused a flow rate of zero or less; the sign of the volume carries through.
double pump_run_seconds(double flow_rate, double volume);

// True for the words that reverse a run, given already in lower case: "ccw" and "cc-wise".
bool is_reverse_direction(std::string_view lowered);

// "G2 X0.6991": set the speed register; `word` is the speed word's text as "{}" writes it.
std::string pump_speed_command(std::string_view axis, std::string_view word);

// "G0 X10.0 W1": turn by the signed revolutions; W1 when the caller waits for DONE.
std::string pump_move_command(std::string_view axis, double revolutions, bool wait);

// "M710 X6": report the roller count of the fitted head, given as its decimal digits.
std::string pump_rollers_command(std::string_view axis, std::string_view count);

}  // namespace zelvo::core
