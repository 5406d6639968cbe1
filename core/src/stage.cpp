/*
 * Builds stage home and move commands, clamps Z and travel with matching warning texts, estimates
 * run and homing times, and reads the position count from a reply. Numbers are written through the
 * py_* formatters.
 */
#include "zelvo/stage.hpp"

#include <cmath>

#include "zelvo/driver_commands.hpp"
#include "zelvo/pytext.hpp"
#include "zelvo/words.hpp"

namespace zelvo::core {
namespace {

std::string_view wait_flag(bool wait) { return wait ? " W1" : " W0"; }

}  // namespace

std::string stage_home_command(std::span<const std::string_view> axes, bool wait) {
    return axes_command("G10", axes, wait_flag(wait));
}

std::string stage_move_command(std::span<const AxisTarget> targets, bool wait) {
    std::string out = "G0";
    for (const AxisTarget &t : targets) {
        out += ' ';
        out += t.axis;
        // The value adjoins its axis letter: {X, 12.5} and {Y, 3} give "G0 X12.5 Y3.0", followed
        // by the wait flag.
        out += py_float_repr(t.mm);
    }
    return out.append(wait_flag(wait));
}

ZTarget clamp_z(double z, double z_max) {
    // A NaN fails both comparisons and passes through as inside.
    if (z > z_max) return {z_max, ZClamp::above};
    if (z < 0.0) return {0.0, ZClamp::below};
    return {z, ZClamp::inside};
}

std::string z_above_warning(std::string_view name, double z, std::string_view z_max_text) {
    std::string out(name);
    out += ": requested ";
    out += py_format_fixed(z, 3);
    out += " mm exceeds Z_MAX (";
    out += z_max_text;
    out += " mm); clamping to ";
    out += z_max_text;
    out += " mm.";
    return out;
}

std::string z_below_warning(std::string_view name, double z) {
    std::string out(name);
    out += ": requested ";
    out += py_format_fixed(z, 3);
    out += " mm is below 0; clamping to 0 mm.";
    return out;
}

double clamp_to_travel(double v, double max) {
    // With max 100, a v of 120 gives 100 and a v of -5 gives 0. A NaN v also ends as 0, since both
    // comparisons fail.
    double m = max < v ? max : v;
    return m > 0.0 ? m : 0.0;
}

double stage_run_time(double from, double to, double speed) {
    return std::fabs(from - to) / speed;
}

double gantry_run_time(double from_x, double from_y, double x, double y, double speed) {
    // Squares and root through pow, as the interpreter's ** computes them.
    double dx = std::fabs(from_x - x);
    double dy = std::fabs(from_y - y);
    double distance = std::pow(std::pow(dx, 2.0) + std::pow(dy, 2.0), 0.5);
    // From (0, 0) to (3, 4) at speed 5, the distance is 5 and the time is 1.
    return distance / speed;
}

double liftrail_home_time(double z_max, double homing_speed) {
    // A z_max of 100 at homing speed 10 gives 1 + 50 / 10 = 6.
    return 1.0 + (z_max / 2.0) / homing_speed;
}

double gantry_home_time(double x_max, double y_max, double homing_speed) {
    return 2.0 + (x_max / 2.0 + y_max / 2.0) / homing_speed;
}

std::optional<std::string_view> position_count(std::string_view line) {
    for (size_t at = line.find("POS"); at != std::string_view::npos;
         at = line.find("POS", at + 1)) {
        size_t i = at + 3;
        size_t separators = i;
        while (i < line.size() && (line[i] == ':' || is_py_space(static_cast<unsigned char>(line[i]))))
            ++i;
        // At least one colon or white-space character must follow POS, otherwise the next POS is
        // tried. "POS: -42" yields "-42", while a minus with no digits yields nothing at that
        // place.
        if (i == separators) continue;
        size_t start = i;
        if (i < line.size() && line[i] == '-') ++i;
        size_t digits = i;
        while (i < line.size() && is_digit(line[i])) ++i;
        if (i > digits) return line.substr(start, i - start);
    }
    return std::nullopt;
}

}  // namespace zelvo::core
