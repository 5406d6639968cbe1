/*
 * Checks py_float_repr, py_format_general, py_format_fixed and py_round against what the Python
 * interpreter gives for repr, the .3g and .Nf formats, and round(). Two hand-written tables cover
 * the hard spots: exponent switch points, signed zero, subnormals, infinities, NaN, ties and
 * negative rounding places. PyTextGolden then reads a file of random doubles, each given as a hex
 * bit pattern with the interpreter's answers. It requires more than a hundred thousand lines and
 * no mismatch.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "case_name.hpp"
#include "zelvo/pytext.hpp"

using namespace zelvo::core;

namespace {

// g3 is the .3g text and f1 the .1f text for value.
struct TextCase {
    const char *note;
    double value;
    const char *repr;
    const char *g3;
    const char *f1;
};

const TextCase kTextCases[] = {
    {"integral keeps .0", 120.0, "120.0", "120", "120.0"},
    {"half", 5.5, "5.5", "5.5", "5.5"},
    {"small takes exponent", 1e-05, "1e-05", "1e-05", "0.0"},
    {"1e-4 stays fixed", 0.0001, "0.0001", "0.0001", "0.0"},
    {"1e15 stays fixed", 1e15, "1000000000000000.0", "1e+15", "1000000000000000.0"},
    {"1e16 takes exponent", 1e16, "1e+16", "1e+16", "10000000000000000.0"},
    {"negative zero", -0.0, "-0.0", "-0", "-0.0"},
    {"seventeen digits", 123456789012345680.0, "1.2345678901234568e+17", "1.23e+17",
     "123456789012345680.0"},
    {"smallest subnormal", 5e-324, "5e-324", "4.94e-324", "0.0"},
    {"infinity", std::numeric_limits<double>::infinity(), "inf", "inf", "inf"},
    {"negative infinity", -std::numeric_limits<double>::infinity(), "-inf", "-inf", "-inf"},
    {"nan", std::numeric_limits<double>::quiet_NaN(), "nan", "nan", "nan"},
    {"negative nan prints plain", -std::numeric_limits<double>::quiet_NaN(), "nan", "nan", "nan"},
    {"tie to even under .1f", 0.25, "0.25", "0.25", "0.2"},
};

class PyTextTable : public ::testing::TestWithParam<TextCase> {};

// All three formatters must agree with the row. repr switches to an exponent below 1e-4 and from
// 1e16 up, while .3g switches at 1e15 already. A NaN prints as nan whatever its sign.
TEST_P(PyTextTable, MatchesInterpreter) {
    const TextCase &c = GetParam();
    EXPECT_EQ(py_float_repr(c.value), c.repr) << c.note;
    EXPECT_EQ(py_format_general(c.value, 3), c.g3) << c.note;
    EXPECT_EQ(py_format_fixed(c.value, 1), c.f1) << c.note;
}

INSTANTIATE_TEST_SUITE_P(Cases, PyTextTable, ::testing::ValuesIn(kTextCases),
                         zelvo::test::case_name<::testing::TestParamInfo<TextCase>>);

// places may be negative, rounding to tens (-1), hundreds (-2) and so on.
struct RoundCase {
    const char *note;
    double value;
    int places;
    double expected;
};

// 2.675 is stored slightly below 2.675, so it rounds to 2.67 rather than acting as a tie. 15.0 and
// 25.0 at -1 are exact ties and both go to the even 20.0. Places far beyond any significant digit
// (400) give the value back unchanged.
const RoundCase kRoundCases[] = {
    {"exact tie goes to even", 0.125, 2, 0.12},
    {"exact tie goes to even upward", 0.375, 2, 0.38},
    {"binary value just below the decimal tie", 2.675, 2, 2.67},
    {"four places", 1.23456789, 4, 1.2346},
    {"integer tie", 2.5, 0, 2.0},
    {"negative keeps sign of zero", -0.00001, 4, -0.0},
    {"far beyond precision is identity", 1e-30, 400, 1e-30},
    {"tiny rounds to zero", 1e-30, 25, 0.0},
    {"tens: tie goes to even upward", 15.0, -1, 20.0},
    {"tens: tie goes to even downward", 25.0, -1, 20.0},
    {"tens: a fraction beyond the tie rounds up", 25.000000000000004, -1, 30.0},
    {"tens: small negative keeps sign of zero", -3.0, -1, -0.0},
    {"tens: tie at zero stays zero", 5.0, -1, 0.0},
    {"hundreds carry into a new digit", 950.0, -2, 1000.0},
    {"large value with an exact tie", 5.240785e+21, -16, 5.24079e+21},
    {"power of ten beyond exact doubles", 3.328355e+28, -23, 3.32835e+28},
};

class PyRoundTable : public ::testing::TestWithParam<RoundCase> {};

// Checks what the rows above fix, including cases the float formatters cannot show, such as very
// large values at large negative places.
TEST_P(PyRoundTable, MatchesInterpreter) {
    const RoundCase &c = GetParam();
    double got = py_round(c.value, c.places);
    EXPECT_EQ(got, c.expected) << c.note;
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign is compared separately for rows such as
    // -0.00001 rounded to 4 places.
    EXPECT_EQ(std::signbit(got), std::signbit(c.expected)) << c.note;
}

INSTANTIATE_TEST_SUITE_P(Cases, PyRoundTable, ::testing::ValuesIn(kRoundCases),
                         zelvo::test::case_name<::testing::TestParamInfo<RoundCase>>);

// Reads the hex text as a 64-bit pattern and copies it into a double, which reproduces any value
// exactly, -0.0 and NaN bits included. stoull throws on text without a leading hex digit.
double from_bits(const std::string &hex) {
    uint64_t b = std::stoull(hex, nullptr, 16);
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// Compares against a file the interpreter wrote (tests/core/gen_pytext_golden.py); ctest
// generates it first. Skipped when run by hand without the file.
TEST(PyTextGolden, RandomSampleMatchesInterpreter) {
    // The file path comes from the environment; without it the test is skipped rather than failed.
    const char *path = std::getenv("ZELVO_PYTEXT_GOLDEN");
    if (!path) GTEST_SKIP() << "ZELVO_PYTEXT_GOLDEN not set";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::string line;
    long lines = 0, failures = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string hex, repr, f1, f3, g3, f0, rounded;
        // Fields are separated by white space, in this order: bits, repr, .1f, .3f, .3g, .0f, and
        // the bits of round(x, 4).
        fields >> hex >> repr >> f1 >> f3 >> g3 >> f0 >> rounded;
        double x = from_bits(hex);
        ++lines;
        bool ok = py_float_repr(x) == repr && py_format_fixed(x, 1) == f1 &&
                  py_format_fixed(x, 3) == f3 && py_format_general(x, 3) == g3 &&
                  py_format_fixed(x, 0) == f0;
        // Rounding is checked only for finite x. It is compared bit for bit, so a wrong sign of
        // zero counts as a mismatch.
        if (std::isfinite(x)) {
            double r = py_round(x, 4), want = from_bits(rounded);
            ok = ok && std::memcmp(&r, &want, sizeof r) == 0;
        }
        // Only the first ten mismatches are printed, but failures keeps counting so the final
        // check sees them all.
        if (!ok && ++failures <= 10)
            ADD_FAILURE() << "mismatch for " << line << ": repr " << py_float_repr(x) << " .1f "
                          << py_format_fixed(x, 1) << " .3g " << py_format_general(x, 3);
    }
    // Guards against an empty or truncated file passing with no comparisons.
    EXPECT_GT(lines, 100000);
    EXPECT_EQ(failures, 0);
}

}  // namespace
