// Properties of the interpreter-style number text, against the C library's own conversions:
// - format(x, ".{p}f") and format(x, ".{p}g") are printf's %.*f and %.*g (both exact), with
//   every NaN printed as "nan";
// - repr(x) reads back as the same double, no correctly rounded text with one significant
//   digit fewer does, and its layout is the interpreter's: positional from 1e-4 up to 1e16
//   with at least one digit after the point, otherwise mantissa e sign and two or more digits.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "zelvo/pytext.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::string printf_text(const char *format, int precision, double x) {
    if (std::isnan(x)) return "nan";
    char buf[512];
    std::snprintf(buf, sizeof buf, format, precision, x);
    return buf;
}

bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < sizeof(double)) return 0;
    double x;
    std::memcpy(&x, data, sizeof x);
    int prec = size > sizeof(double) ? data[sizeof(double)] % 20 : 3;
    check(zelvo::core::py_format_fixed(x, prec) == printf_text("%.*f", prec, x));
    check(zelvo::core::py_format_general(x, prec) == printf_text("%.*g", prec, x));

    std::string text = zelvo::core::py_float_repr(x);
    if (std::isnan(x) || std::isinf(x)) {
        check(text == (std::isnan(x) ? "nan" : x > 0 ? "inf" : "-inf"));
        return 0;
    }
    check(same_double(std::strtod(text.c_str(), nullptr), x));

    static const std::regex kPositional("-?([0-9]+)\\.([0-9]+)");
    static const std::regex kExponent("-?([0-9])(?:\\.([0-9]+))?e([+-])([0-9]{2,3})");
    std::smatch m;
    int exponent;  // of the first significant digit
    std::string digits;
    if (std::regex_match(text, m, kPositional)) {
        std::string all = m[1].str() + m[2].str();
        size_t first = all.find_first_not_of('0');
        if (first == std::string::npos) {
            check(x == 0.0 && text == (std::signbit(x) ? "-0.0" : "0.0"));
            return 0;
        }
        exponent = static_cast<int>(m[1].length()) - 1 - static_cast<int>(first);
        digits = all.substr(first);
        digits.erase(digits.find_last_not_of('0') + 1);
        check(exponent >= -4 && exponent < 16);
        check(m[1].length() == 1 || m[1].str()[0] != '0');                      // no leading zero
        check(m[2].length() == 1 || m[2].str().back() != '0');                  // no trailing zero
    } else {
        check(std::regex_match(text, m, kExponent));
        exponent = std::atoi(m[4].str().c_str()) * (m[3] == "-" ? -1 : 1);
        digits = m[1].str() + m[2].str();
        check(m[1] != "0" && (!m[2].matched || m[2].str().back() != '0'));
        check((exponent < -4 || exponent >= 16) && (m[4].length() == 2 || m[4].str()[0] != '0'));
    }
    if (digits.size() > 1)
        check(!same_double(std::strtod(printf_text("%.*e", static_cast<int>(digits.size()) - 2, x).c_str(), nullptr), x));
    return 0;
}
