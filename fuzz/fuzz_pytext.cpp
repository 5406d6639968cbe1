// Property: the interpreter-style float text of any double reads back as the same double, and
// the fixed/general forms never come back empty.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zelvo/pytext.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < sizeof(double)) return 0;
    double x;
    std::memcpy(&x, data, sizeof x);
    std::string text = zelvo::core::py_float_repr(x);
    if (std::isnan(x)) {
        if (text != "nan") std::abort();
        return 0;
    }
    double back = std::strtod(text.c_str(), nullptr);
    if (std::memcmp(&back, &x, sizeof x) != 0 && !(back == 0.0 && x == 0.0 && std::signbit(back) == std::signbit(x)))
        std::abort();
    int prec = size > sizeof(double) ? data[sizeof(double)] % 20 : 3;
    if (zelvo::core::py_format_general(x, prec).empty()) std::abort();
    if (zelvo::core::py_format_fixed(x, prec).empty()) std::abort();
    return 0;
}
