// Property: product-name matching ignores the case of ASCII letters, and a syringe pump always
// comes with one of the three syringe volumes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zelvo/productname.hpp"

using namespace zelvo::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string lower, upper;
    for (size_t i = 0; i < size; ++i) {
        char c = static_cast<char>(data[i] & 0x7F);  // the ASCII path only
        lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    auto a = match_ascii_name(lower);
    if (a != match_ascii_name(upper)) std::abort();
    if (a && a->cls == DriverClass::Plungerdrive && a->pump_volume != 100.0 &&
        a->pump_volume != 1000.0 && a->pump_volume != 5000.0)
        std::abort();
    if (a && a->cls != DriverClass::Plungerdrive && a->pump_volume != 0.0) std::abort();
    return 0;
}
