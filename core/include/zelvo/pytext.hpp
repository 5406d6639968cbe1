// Number text exactly as the Python interpreter writes it.
//
// Commands and messages carry floats the way Python prints them: repr() for plain "{}" fields
// ("120.0", "1e-05", "1e+16", "-0.0", "nan"), and the fixed and general formats "{:.Nf}" and
// "{:.Ng}". std::to_chars alone differs ("1e-04", "1e+15", "1"), so repr() re-lays the shortest
// digits out under the interpreter's rules. All functions are pure and never throw.
#pragma once

#include <string>

namespace zelvo::core {

// repr(x) / str(x) / "{}".format(x) for a Python float.
std::string py_float_repr(double x);

// format(x, ".{precision}f"); precision >= 0.
std::string py_format_fixed(double x, int precision);

// format(x, ".{precision}g"); a precision of 0 is taken as 1, as Python does.
std::string py_format_general(double x, int precision);

// round(x, ndigits) for a float: the exact binary value rounded to the nearest multiple of
// 10**-ndigits, an exact tie going to the even neighbour. Non-finite values come back unchanged.
double py_round(double x, int ndigits);

}  // namespace zelvo::core
