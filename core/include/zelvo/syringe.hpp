// The syringe pump's models: the syringe volume picks the type code and product name, and the
// type code the speed ceiling. Volumes in microlitres, speeds in microlitres per minute.
#pragma once

#include <span>

namespace zelvo::core {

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

}  // namespace zelvo::core
