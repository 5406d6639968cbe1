// Binding code the two motion stages share (the vertical stage and the XY gantry): homing,
// resuming, absolute moves and the position query on the axes the driver names, the class
// constants the estimators read, and the warnings a move gives its caller.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "zelvo/driver_commands.hpp"
#include "zelvo/py/common.hpp"
#include "zelvo/py/driver.hpp"
#include "zelvo/stage.hpp"

namespace zelvo::py {

// Home the axes (G10 ... W1 or W0), require the acknowledgement and, when waited, the
// completion. A refusal stays a plain refusal: homing is what lifts the home-required
// interlock, so it is never reported as an unknown position.
inline void home_stage(py::handle self, std::initializer_list<const char *> attrs, bool wait) {
    std::vector<std::string> axes = axis_texts(self, attrs);
    call_out(self.attr("send_command"), zelvo::core::stage_home_command(views_of(axes), wait));
    call_out(self.attr("_require_ok"));
    if (wait) call_out(self.attr("_wait_for_done"));
}

// Continue a stopped move (G5 X0, G5 X Y0); a refusal for want of a home since power-up is
// reported as an unknown position.
inline void resume_stage(py::handle self, std::initializer_list<const char *> attrs) {
    std::vector<std::string> axes = axis_texts(self, attrs);
    call_out(self.attr("send_command"), zelvo::core::resume_command(views_of(axes)));
    call_out(self.attr("_require_ok_or_home_required"));
}

// Ask for the position (M300 ...) and return the position line as it arrived. The firmware's
// acknowledgement of the query is not awaited.
inline py::object query_stage_position(py::handle self, std::initializer_list<const char *> attrs) {
    std::vector<std::string> axes = axis_texts(self, attrs);
    call_out(self.attr("send_command"), zelvo::core::position_query(views_of(axes)));
    return call_out(self.attr("_wait_for_position"));
}

// Send one absolute move (G0 ...), require its acknowledgement (an unknown position when the
// axes were never homed) and, when waited, its completion.
inline void move_stage(py::handle self, const std::vector<zelvo::core::AxisTarget> &targets,
                       bool wait) {
    call_out(self.attr("send_command"), zelvo::core::stage_move_command(targets, wait));
    call_out(self.attr("_require_ok_or_home_required"));
    if (wait) call_out(self.attr("_wait_for_done"));
}

// A speed the estimators divide by: a zero set on the object or a subclass is reported as
// ZelvoValueError with the text prefix + name + suffix instead of being divided by.
inline double estimator_speed(py::handle self, const char *attr, const char *prefix,
                              const char *suffix) {
    double speed = float_attr(self, attr);
    if (speed == 0.0) raise_error("ZelvoValueError", prefix + name_of(self) + suffix);
    return speed;
}

// A non-fatal UserWarning attributed to the code that called the operation: the frame after
// the operations' own forwarder frames (an operation may run under another one). When the
// caller's filters turn warnings into errors, the error propagates from here.
inline void warn_caller(const std::string &message) {
    py::handle warnings = ZELVO_CACHED(import_module(initialising, "warnings"));
    call_out(warnings.attr("warn"), message, py::handle(PyExc_UserWarning),
             py::arg("stacklevel") = 1 + forwarder_frames());
}

}  // namespace zelvo::py
