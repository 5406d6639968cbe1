#include "zelvo/tubing.hpp"

namespace zelvo::core {

std::span<const TubingPreset> tubing_presets() {
    static constexpr TubingPreset kPresets[] = {{1, 3, 18.0}, {2, 4, 64.0}, {3, 5, 94.0}};
    return kPresets;
}

double default_calibration_flow() { return tubing_presets()[0].flow; }

std::span<const HeadTubingPreset> head_tubing_presets() {
    // The 6-roller head moves roughly half the volume per revolution of the 3-roller head.
    static constexpr HeadTubingPreset kPresets[] = {
        {3, 0.8, 4.0, 2.01},   {3, 1.6, 4.8, 11.22}, {3, 2.4, 5.6, 22.23},
        {3, 3.2, 6.4, 38.15},  {3, 4.8, 8.0, 73.14}, {6, 0.8, 4.0, 1.87},
        {6, 1.6, 4.8, 7.54},   {6, 2.4, 5.6, 12.9},  {6, 3.2, 6.4, 20.7},
        {6, 4.8, 8.0, 38.16},
    };
    return kPresets;
}

}  // namespace zelvo::core
