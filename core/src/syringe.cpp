#include "zelvo/syringe.hpp"

namespace zelvo::core {

SyringeModel syringe_model(double pump_volume) {
    if (pump_volume == 100.0) return {16, "Zelvo Piston 100 \xC2\xB5L"};
    if (pump_volume == 5000.0) return {12, "Zelvo Piston 5 mL"};
    return {4, "Zelvo Piston 1 mL"};
}

double syringe_homing_speed(double pump_volume) { return pump_volume * 60.0 / 5.0; }

std::span<const SyringeCeiling> syringe_speed_ceilings() {
    // Just under the firmware's motor-speed limit (about 6.85 rev/s, 10 turns a stroke).
    static constexpr SyringeCeiling kCeilings[] = {{16, 4000.0}, {4, 40000.0}, {12, 200000.0}};
    return kCeilings;
}

}  // namespace zelvo::core
