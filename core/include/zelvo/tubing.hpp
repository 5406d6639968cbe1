// Tubing presets of the peristaltic pumps: flow in ml/min at 60 RPM by tubing size (inner and
// outer diameter in mm).
#pragma once

#include <span>

namespace zelvo::core {

// The general table, keyed by whole-millimetre sizes.
struct TubingPreset {
    int inner_mm;
    int outer_mm;
    double flow;
};
std::span<const TubingPreset> tubing_presets();

// The flow of the (1, 3) preset: every pump's calibration before the first calibrate().
double default_calibration_flow();

// The T pump's tables by roller count of its head, keyed by sizes given to a tenth of a mm.
struct HeadTubingPreset {
    int rollers;
    double inner_mm;
    double outer_mm;
    double flow;
};
std::span<const HeadTubingPreset> head_tubing_presets();

}  // namespace zelvo::core
