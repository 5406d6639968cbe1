// Decimal number text read as a double, with the same result on every C++ library and in any
// locale. Floating-point std::from_chars is missing from libc++ before version 20 (so from the
// C++ library of Apple's toolchains), and plain strtod follows LC_NUMERIC, which a Python
// program may change with locale.setlocale; this reads with the C library under the "C"
// locale instead, after checking the text's form itself.
#pragma once

#include <cstddef>
#include <string_view>

namespace zelvo::core {

struct DecimalRead {
    enum class Status {
        ok,         // value: the nearest double, ties to even (subnormals included)
        no_number,  // the text does not start with a number of the form below
        too_large,  // the magnitude rounds beyond the largest double
        too_small,  // a non-zero magnitude rounds to zero
    } status;
    double value;        // when ok; carries the minus sign, -0.0 included
    std::size_t length;  // the characters the number takes (also when out of range), else 0
};

// The number at the start of `text`: an optional minus, then digits with an optional point
// and fraction, or a point and digits. No plus, exponent, white space, "inf" or "nan": what
// std::from_chars accepts with chars_format::fixed, apart from its "inf"/"nan".
DecimalRead read_decimal(std::string_view text) noexcept;

}  // namespace zelvo::core
