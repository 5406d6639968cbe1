#include "zelvo/decimal.hpp"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>
#if defined(__APPLE__)
#include <xlocale.h>  // strtod_l
#endif

#include "zelvo/words.hpp"

namespace zelvo::core {
namespace {

// The "C" locale, made once; strtod_l reads with it whatever the process's locale is.
locale_t c_locale() noexcept {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

}  // namespace

DecimalRead read_decimal(std::string_view text) noexcept {
    using Status = DecimalRead::Status;
    std::size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
    const std::size_t int_start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    const std::size_t int_digits = i - int_start;
    std::size_t frac_digits = 0;
    if (i < text.size() && text[i] == '.') {
        std::size_t j = i + 1;
        while (j < text.size() && is_digit(text[j])) ++j;
        frac_digits = j - i - 1;
        if (int_digits > 0 || frac_digits > 0) i = j;  // a point alone is no number
    }
    if (int_digits == 0 && frac_digits == 0) return {Status::no_number, 0.0, 0};

    // Only the checked characters reach strtod, so it reads exactly them: it rounds correctly
    // (glibc and Apple's C library both), as from_chars does.
    const std::string number(text.substr(0, i));
    const locale_t locale = c_locale();
    const double value = locale != static_cast<locale_t>(0)
                             ? strtod_l(number.c_str(), nullptr, locale)
                             : std::strtod(number.c_str(), nullptr);
    if (std::isinf(value)) return {Status::too_large, 0.0, i};
    if (value == 0.0 && number.find_first_of("123456789") != std::string::npos)
        return {Status::too_small, 0.0, i};
    return {Status::ok, value, i};
}

}  // namespace zelvo::core
