/*
 * Checks read_decimal against a table of texts. Each case gives the status, the number of
 * characters consumed and, when the read succeeds, the exact double with its sign. The cases cover
 * round-to-even ties near 2**53, the subnormal floor, the double ceiling, and where reading stops
 * at an exponent, a second point, a comma or a hexadecimal prefix. exact_half_power builds exact
 * decimal strings of powers of two, so the tie cases sit precisely halfway between two doubles.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string>

#include "case_name.hpp"
#include "zelvo/decimal.hpp"

using namespace zelvo::core;
using Status = DecimalRead::Status;

namespace {

// 2**-n written out exactly ("0.5", "0.25", ...): n halvings of a decimal digit string.
std::string exact_half_power(int n) {
    // digits[0] is the units digit and the rest is the fraction: "1" stands for 1, "05" for 0.5
    // and "025" for 0.25. The closing substr drops that units digit.
    std::string digits = "1";  // the digits after the point, times 10**digits.size()
    for (int k = 0; k < n; ++k) {
        std::string half;
        int carry = 0;
        // The appended 0 gives the remainder of an odd last digit somewhere to go, so each halving
        // adds one digit and loses nothing: "05" + "0" gives 0, then 2 with remainder 1, then 10 /
        // 2 = 5, so "025".
        for (char d : digits + "0") {
            int v = carry * 10 + (d - '0');
            half += static_cast<char>('0' + v / 2);
            carry = v % 2;
        }
        digits = half;
    }
    return "0." + digits.substr(1);
}

struct ReadCase {
    const char *note;
    std::string text;
    Status status;
    double value;
    // How many characters the read consumed; it is 0 whenever no number was found.
    std::size_t length;
};

// What std::from_chars(..., chars_format::fixed) reads from each text (the value it stores, or
// the out-of-range error it reports), split into too large and too small.
const ReadCase kReads[] = {
    {"integer", "250", Status::ok, 250.0, 3},
    {"fraction", "0.1", Status::ok, 0.1, 3},
    {"minus zero keeps its sign", "-0", Status::ok, -0.0, 2},
    {"trailing point is read", "3.", Status::ok, 3.0, 2},
    {"bare point and digits", "-.5", Status::ok, -0.5, 3},
    {"stops at an exponent", "1e5", Status::ok, 1.0, 1},
    {"stops at a second point", "1.2.3", Status::ok, 1.2, 3},
    {"tie rounds to even, down", "9007199254740993", Status::ok, 9007199254740992.0, 16},
    {"tie rounds to even, up", "9007199254740995", Status::ok, 9007199254740996.0, 16},
    {"just above a tie rounds up", "9007199254740993.0000000000000000000001", Status::ok,
     9007199254740994.0, 39},
    {"smallest subnormal", "0." + std::string(323, '0') + "5", Status::ok, 0x1p-1074, 326},
    {"half the smallest subnormal is a tie to zero", exact_half_power(1075), Status::too_small,
     0.0, exact_half_power(1075).size()},
    {"just above that half rounds up", exact_half_power(1075) + "1", Status::ok, 0x1p-1074,
     exact_half_power(1075).size() + 1},
    {"largest double written out", "17976931348623157" + std::string(292, '0'), Status::ok,
     1.7976931348623157e308, 309},
    {"past the largest double", std::string(400, '9'), Status::too_large, 0.0, 400},
    {"negative, past the largest double", "-" + std::string(400, '9') + ".5", Status::too_large,
     0.0, 403},
    {"below the smallest subnormal", "0." + std::string(400, '0') + "1", Status::too_small, 0.0,
     403},
    {"empty", "", Status::no_number, 0.0, 0},
    {"lone minus", "-", Status::no_number, 0.0, 0},
    {"lone point", ".", Status::no_number, 0.0, 0},
    {"plus sign", "+1", Status::no_number, 0.0, 0},
    {"leading white space", " 1", Status::no_number, 0.0, 0},
    {"infinity is no decimal", "inf", Status::no_number, 0.0, 0},
    {"nan is no decimal", "nan", Status::no_number, 0.0, 0},
    {"hexadecimal stops after its zero", "0x1p3", Status::ok, 0.0, 1},
    {"decimal comma stops the number", "2,5", Status::ok, 2.0, 1},
};

class ReadDecimal : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadDecimal, AsFromCharsReadsIt) {
    const ReadCase &c = GetParam();
    DecimalRead r = read_decimal(c.text);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.length, c.length);
    if (c.status == Status::ok) {
        EXPECT_EQ(r.value, c.value);
        // EXPECT_EQ treats -0.0 and 0.0 as equal, so only this check catches a lost sign in the
        // "-0" case.
        EXPECT_EQ(std::signbit(r.value), std::signbit(c.value));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadDecimal, ::testing::ValuesIn(kReads),
                         zelvo::test::case_name<::testing::TestParamInfo<ReadCase>>);

}  // namespace
