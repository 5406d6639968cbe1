/*
 * Checks the peristaltic pump conversions and command texts. A calibration's volume per revolution
 * is its first value divided by its second, so {18, 60} and {36, 120} both give 0.3 and produce
 * the same results. The speed word, revolutions and motor rpm return nothing when the first value
 * is 0. The speed word (ties to even) and revolutions are rounded to four places.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "case_name.hpp"
#include "zelvo/peristaltic.hpp"
#include "zelvo/pytext.hpp"

using namespace zelvo::core;

namespace {

// Multiplier passed to pump_speed_word. Flow 9 at 0.3 per revolution is 30 rpm, or 0.5 per second,
// and 0.5 * 1.398101 rounds to 0.6991.
constexpr double kFactor = 1.398101;
constexpr PumpCalibration kDefault{18.0, 60.0};
// 7.54 / 60 per revolution, so a flow of 5.0 gives 5 * 60 / 7.54 * 1.398101, which rounds to
// 0.9271.
constexpr PumpCalibration kTube16{7.54, 60.0};  // the 6-roller head's (1.6, 4.8) tubing

struct ConversionCase {
    const char *note;
    double value;  // a flow rate for the speed word, a volume for the revolutions
    PumpCalibration cal;
    std::optional<double> expected;
};

// The speed word depends on the volume per revolution only, whatever RPM it was measured at.
const ConversionCase kSpeedWordCases[] = {
    {"half a revolution per second", 9.0, kDefault, 0.6991},
    {"one revolution per second", 18.0, kDefault, 1.3981},
    {"slow flow", 0.5, kDefault, 0.0388},
    {"same ratio at another rpm", 9.0, {36.0, 120.0}, 0.6991},
    {"six roller tubing", 5.0, kTube16, 0.9271},
    {"zero calibration divides by zero", 9.0, {0.0, 60.0}, std::nullopt},
};

class SpeedWord : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(SpeedWord, Value) {
    const ConversionCase &c = GetParam();
    EXPECT_EQ(pump_speed_word(c.value, c.cal, kFactor), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpeedWord, ::testing::ValuesIn(kSpeedWordCases),
                         zelvo::test::case_name<::testing::TestParamInfo<ConversionCase>>);

TEST(SpeedWord, ExactHalfRoundsToEven) {
    // 0.03125 * 60 * 1 / (60 * 1) is exactly 0.03125: the tie goes to 0.0312, not 0.0313.
    EXPECT_EQ(pump_speed_word(0.03125, {1.0, 60.0}, 1.0), 0.0312);
}

const ConversionCase kRevolutionCases[] = {
    {"three ml forward", 3.0, kDefault, 10.0},
    {"reverse on six roller tubing", -2.0, kTube16, -15.9151},
    {"one ml reverse", -1.0, kTube16, -7.9576},
    {"ten ml", 10.0, kDefault, 33.3333},
    {"rounds to zero", 0.00001, kDefault, 0.0},
    {"zero calibration divides by zero", 3.0, {0.0, 60.0}, std::nullopt},
};

class Revolutions : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(Revolutions, Value) {
    const ConversionCase &c = GetParam();
    // Revolutions are the volume divided by the volume per revolution, rounded to four places: 3 /
    // 0.3 = 10, and -2 * 60 / 7.54 = -15.915... gives -15.9151.
    EXPECT_EQ(pump_revolutions(c.value, c.cal), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Revolutions, ::testing::ValuesIn(kRevolutionCases),
                         zelvo::test::case_name<::testing::TestParamInfo<ConversionCase>>);

TEST(Revolutions, TinyReverseVolumeKeepsItsSign) {
    std::optional<double> r = pump_revolutions(-0.00001, kDefault);
    ASSERT_TRUE(r);
    // Rounding a tiny negative volume gives -0.0, as Python's round does, so the sign is checked
    // apart from the equality, which -0.0 == 0.0 would pass.
    EXPECT_EQ(*r, 0.0);
    EXPECT_TRUE(std::signbit(*r));
}

TEST(MotorRpm, ExactCeilingAndAbove) {
    // 45 * 60 / 18 is exactly 150, the value tested as the ceiling edge, and 45.01 must land above
    // it.
    EXPECT_EQ(pump_motor_rpm(45.0, kDefault), 150.0);
    EXPECT_GT(*pump_motor_rpm(45.01, kDefault), 150.0);
    EXPECT_NEAR(*pump_motor_rpm(5.0, kTube16), 39.788, 1e-3);
    EXPECT_EQ(pump_motor_rpm(36.0, {36.0, 120.0}), 120.0);
    EXPECT_EQ(pump_motor_rpm(9.0, {0.0, 60.0}), std::nullopt);
}

struct SecondsCase {
    const char *note;
    double flow_rate;
    double volume;
    double seconds;
};

// The volume keeps its sign: the runs pass its magnitude, a direct caller gets what it asked.
const SecondsCase kSecondsCases[] = {
    {"three ml at nine", 9.0, 3.0, 20.0},
    {"negative volume", 9.0, -3.0, -20.0},
    {"zero volume", 9.0, 0.0, 0.0},
    {"long slow run", 0.5, 10.0, 1200.0},
    {"two ml at five", 5.0, 2.0, 24.0},
};

class RunSeconds : public ::testing::TestWithParam<SecondsCase> {};

TEST_P(RunSeconds, Value) {
    const SecondsCase &c = GetParam();
    // Seconds are the volume over the flow, times 60, with the sign kept: 3 at 9 gives 20, and 10
    // at 0.5 gives 1200.
    EXPECT_EQ(pump_run_seconds(c.flow_rate, c.volume), c.seconds);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunSeconds, ::testing::ValuesIn(kSecondsCases),
                         zelvo::test::case_name<::testing::TestParamInfo<SecondsCase>>);

struct DirectionCase {
    const char *note;
    const char *lowered;
    bool reverse;
};

const DirectionCase kDirectionCases[] = {
    {"ccw", "ccw", true},
    {"cc-wise", "cc-wise", true},
    {"cw", "cw", false},
    {"unknown word", "reverse", false},
    {"str of None", "none", false},
    {"empty", "", false},
    {"padded", " ccw", false},
};

class Direction : public ::testing::TestWithParam<DirectionCase> {};

TEST_P(Direction, Reverse) {
    const DirectionCase &c = GetParam();
    // Takes text that is already lowercased and matches whole words only. Of these cases, just
    // "ccw" and "cc-wise" mean reverse; " ccw" with a leading blank does not.
    EXPECT_EQ(is_reverse_direction(c.lowered), c.reverse);
}

INSTANTIATE_TEST_SUITE_P(Cases, Direction, ::testing::ValuesIn(kDirectionCases),
                         zelvo::test::case_name<::testing::TestParamInfo<DirectionCase>>);

struct CommandCase {
    const char *note;
    std::string text;
    const char *expected;
};

// Numbers as the interpreter prints a float: integral values keep ".0", huge ones take an
// exponent, negative zero keeps its sign.
const CommandCase kCommandCases[] = {
    {"speed word", pump_speed_command("X", py_float_repr(0.6991)), "G2 X0.6991"},
    {"speed word as an integer's text", pump_speed_command("X", "1"), "G2 X1"},
    {"move and wait", pump_move_command("X", 10.0, true), "G0 X10.0 W1"},
    {"reverse move without waiting", pump_move_command("X", -15.9151, false), "G0 X-15.9151 W0"},
    {"negative zero move", pump_move_command("X", -0.0, false), "G0 X-0.0 W0"},
    {"huge move", pump_move_command("X", 1e16, false), "G0 X1e+16 W0"},
    {"roller count", pump_rollers_command("X", "6"), "M710 X6"},
};

class PumpCommand : public ::testing::TestWithParam<CommandCase> {};

// The texts are built while the table is initialised, so this test only compares. Move distances
// go through the float formatting (10.0, -0.0, 1e+16), while the speed word and roller count go in
// as the text given.
TEST_P(PumpCommand, Text) { EXPECT_EQ(GetParam().text, GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Cases, PumpCommand, ::testing::ValuesIn(kCommandCases),
                         zelvo::test::case_name<::testing::TestParamInfo<CommandCase>>);

}  // namespace
