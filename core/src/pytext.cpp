#include "zelvo/pytext.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "zelvo/decimal.hpp"

namespace zelvo::core {
namespace {

// Python never prints "-nan"; to_chars does for a NaN with the sign bit set.
std::string non_finite(double x) {
    if (std::isnan(x)) return "nan";
    return x < 0 ? "-inf" : "inf";
}

void append_exponent(std::string &out, int exp) {
    out += 'e';
    out += exp < 0 ? '-' : '+';
    unsigned mag = exp < 0 ? static_cast<unsigned>(-exp) : static_cast<unsigned>(exp);
    if (mag < 10) out += '0';
    out += std::to_string(mag);
}

}  // namespace

std::string py_float_repr(double x) {
    if (!std::isfinite(x)) return non_finite(x);
    char buf[64];
    // Scientific form gives the shortest round-trip digits and the decimal exponent.
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    const char *p = buf;
    const char *end = res.ptr;
    std::string out;
    std::string digits;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    while (p < end && *p != 'e') {
        if (*p != '.') digits += *p;
        ++p;
    }
    int exp = 0;
    if (p < end) {
        const char *e = p + 1;
        if (e < end && *e == '+') ++e;
        std::from_chars(e, end, exp);
    }
    const int nd = static_cast<int>(digits.size());
    if (exp < -4 || exp >= 16) {
        out += digits[0];
        if (nd > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        append_exponent(out, exp);
    } else if (exp >= 0) {
        if (nd <= exp + 1) {
            out += digits;
            out.append(static_cast<size_t>(exp + 1 - nd), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<size_t>(exp + 1));
            out += '.';
            out.append(digits, static_cast<size_t>(exp + 1), std::string::npos);
        }
    } else {
        out += "0.";
        out.append(static_cast<size_t>(-exp - 1), '0');
        out += digits;
    }
    return out;
}

std::string py_format_fixed(double x, int precision) {
    if (!std::isfinite(x)) return non_finite(x);
    if (precision < 0) precision = 0;
    // DBL_MAX in fixed form is 309 digits before the point, plus the requested decimals.
    std::string buf(static_cast<size_t>(precision) + 400, '\0');
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed,
                             precision);
    buf.resize(static_cast<size_t>(res.ptr - buf.data()));
    return buf;
}

std::string py_format_general(double x, int precision) {
    if (!std::isfinite(x)) return non_finite(x);
    if (precision <= 0) precision = 1;
    if (precision > 120) precision = 120;  // beyond 17 digits the text only grows zeros
    char buf[256];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, precision);
    return std::string(buf, res.ptr);
}

double py_round(double x, int ndigits) {
    if (!std::isfinite(x) || x == 0.0) return x;
    // The interpreter's own limits: beyond 323 places every double is returned as it is,
    // below -308 places everything rounds to a zero of the same sign.
    if (ndigits > 323) return x;
    if (ndigits < -308) return std::copysign(0.0, x);
    if (ndigits >= 0) {
        // Correctly rounded fixed text of the exact value (ties to even), read back.
        // read_decimal, not strtod: strtod follows LC_NUMERIC, and under a locale with a
        // decimal comma it would stop at the point ("12.34" -> 12).
        std::string text = py_format_fixed(x, ndigits);
        DecimalRead read = read_decimal(text);
        double back = read.status == DecimalRead::Status::ok ? read.value : 0.0;
        return back == 0.0 ? std::copysign(0.0, x) : back;
    }
    // Tens, hundreds, ...: the exact integer digits rounded at the place of 10**-ndigits, an
    // exact half (nothing but zeros and no fraction beyond it) going to the even neighbour,
    // then read back. Dividing by the power of ten first would round twice and misplace ties
    // of large values.
    size_t places = static_cast<size_t>(-ndigits);
    double magnitude = std::fabs(x);
    double whole = std::trunc(magnitude);
    bool has_fraction = magnitude != whole;
    std::string digits = py_format_fixed(whole, 0);  // exact: `whole` is integral
    if (digits.size() <= places) digits.insert(0, places + 1 - digits.size(), '0');
    std::string head = digits.substr(0, digits.size() - places);
    std::string tail = digits.substr(digits.size() - places);
    std::string half(places, '0');  // 5 followed by zeros: places >= 1 here
    half[0] = '5';
    int order = tail.compare(half);
    bool odd = (head.back() - '0') % 2 == 1;
    if (order > 0 || (order == 0 && (has_fraction || odd))) {
        size_t i = head.size();
        while (i > 0 && head[i - 1] == '9') head[--i] = '0';
        if (i == 0) head.insert(0, 1, '1');
        else ++head[i - 1];
    }
    DecimalRead read = read_decimal(head + std::string(places, '0'));
    if (read.status != DecimalRead::Status::ok) return x;  // rounded beyond the largest double
    return std::copysign(read.value, x);
}

}  // namespace zelvo::core
