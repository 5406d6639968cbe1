/*
 * Covers the pure helpers of a motion stage: home and move command text, and clamping a requested
 * Z or axis target into its travel. It also checks the warning text for a clamped Z, run-time
 * estimates for single axes, a two-axis gantry and their homing, and extraction of the raw count
 * from a position reply. Commands, clamps and counts are tables driven by parameterised tests;
 * estimates and warnings are single tests with their expected values written out. Where -0.0 could
 * slip past, signs are checked as well as equality.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "case_name.hpp"
#include "zelvo/stage.hpp"

using namespace zelvo::core;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct AxesCase {
    const char *note;
    // Axis letters in order; each is written into the command unchanged, separated by spaces.
    std::vector<std::string_view> axes;
    const char *home_waited;
    const char *home_unwaited;
};

// The wait flag is the last word of the home command.
const AxesCase kAxesCases[] = {
    {"single axis", {"X"}, "G10 X W1", "G10 X W0"},
    {"gantry pair", {"X", "Y"}, "G10 X Y W1", "G10 X Y W0"},
    {"letters taken as given", {"A", "B"}, "G10 A B W1", "G10 A B W0"},
};

class StageAxesCommands : public ::testing::TestWithParam<AxesCase> {};

TEST_P(StageAxesCommands, Text) {
    const AxesCase &c = GetParam();
    EXPECT_EQ(stage_home_command(c.axes, true), c.home_waited);
    EXPECT_EQ(stage_home_command(c.axes, false), c.home_unwaited);
}

INSTANTIATE_TEST_SUITE_P(Cases, StageAxesCommands, ::testing::ValuesIn(kAxesCases),
                         zelvo::test::case_name<::testing::TestParamInfo<AxesCase>>);

struct MoveCase {
    const char *note;
    // Targets are written in the given order, each number glued to its letter, before the wait
    // flag.
    std::vector<AxisTarget> targets;
    bool wait;
    const char *command;
};

// Targets as the interpreter prints a float, each glued to its axis letter.
const MoveCase kMoveCases[] = {
    {"integral target keeps .0", {{"X", 20.0}}, true, "G0 X20.0 W1"},
    {"not waited", {{"X", 45.0}}, false, "G0 X45.0 W0"},
    {"negative zero keeps its sign", {{"X", -0.0}}, false, "G0 X-0.0 W0"},
    {"tiny target in exponent form", {{"X", 1e-05}}, false, "G0 X1e-05 W0"},
    {"shortest round-trip text", {{"X", 0.1 + 0.2}}, false, "G0 X0.30000000000000004 W0"},
    {"two axes", {{"X", 100.0}, {"Y", 150.0}}, true, "G0 X100.0 Y150.0 W1"},
    {"two axes at the corner", {{"X", 190.0}, {"Y", 0.0}}, false, "G0 X190.0 Y0.0 W0"},
};

class StageMoveCommand : public ::testing::TestWithParam<MoveCase> {};

TEST_P(StageMoveCommand, Text) {
    const MoveCase &c = GetParam();
    EXPECT_EQ(stage_move_command(c.targets, c.wait), c.command);
}

INSTANTIATE_TEST_SUITE_P(Cases, StageMoveCommand, ::testing::ValuesIn(kMoveCases),
                         zelvo::test::case_name<::testing::TestParamInfo<MoveCase>>);

struct ZClampCase {
    const char *note;
    double z;
    double z_max;
    double target;
    // Which side, if any, the request was cut back from.
    ZClamp clamp;
};

// The limit test comes first: with z_max -5, a request of -1 is above it and comes back as -5,
// even though it is also below zero. A request equal to z_max is inside, and -0.0 passes unchanged
// with its sign.
const ZClampCase kZClampCases[] = {
    {"inside the travel", 20.0, 45.0, 20.0, ZClamp::inside},
    {"at the limit is not clamped", 45.0, 45.0, 45.0, ZClamp::inside},
    {"just above the limit", 45.0004, 45.0, 45.0, ZClamp::above},
    {"far above", 50.0, 45.0, 45.0, ZClamp::above},
    {"infinity", kInf, 45.0, 45.0, ZClamp::above},
    {"below zero", -3.0, 45.0, 0.0, ZClamp::below},
    {"minus infinity", -kInf, 45.0, 0.0, ZClamp::below},
    {"negative zero passes", -0.0, 45.0, -0.0, ZClamp::inside},
    {"the limit is tested first", -1.0, -5.0, -5.0, ZClamp::above},
};

class StageClampZ : public ::testing::TestWithParam<ZClampCase> {};

TEST_P(StageClampZ, Target) {
    const ZClampCase &c = GetParam();
    ZTarget t = clamp_z(c.z, c.z_max);
    EXPECT_EQ(t.mm, c.target);
    // Negative zero must come back as -0.0, while a below-zero clamp must give +0.0.
    EXPECT_EQ(std::signbit(t.mm), std::signbit(c.target));
    EXPECT_EQ(t.clamp, c.clamp);
}

INSTANTIATE_TEST_SUITE_P(Cases, StageClampZ, ::testing::ValuesIn(kZClampCases),
                         zelvo::test::case_name<::testing::TestParamInfo<ZClampCase>>);

// The request is printed with three decimals, so 45.0004 shows as 45.000 though it was refused,
// and infinity as inf. The limit is printed as the caller's text, unchanged.
TEST(StageClampZWarnings, Text) {
    EXPECT_EQ(z_above_warning("Zelvo Liftrail", 50.0, "45.0"),
              "Zelvo Liftrail: requested 50.000 mm exceeds Z_MAX (45.0 mm); clamping to 45.0 mm.");
    EXPECT_EQ(z_above_warning("Z", kInf, "45"),
              "Z: requested inf mm exceeds Z_MAX (45 mm); clamping to 45 mm.");
    EXPECT_EQ(z_above_warning("Z", 45.0004, "45.0"),
              "Z: requested 45.000 mm exceeds Z_MAX (45.0 mm); clamping to 45.0 mm.");
    EXPECT_EQ(z_below_warning("Zelvo Liftrail", -3.0),
              "Zelvo Liftrail: requested -3.000 mm is below 0; clamping to 0 mm.");
    EXPECT_EQ(z_below_warning("Z", -kInf), "Z: requested -inf mm is below 0; clamping to 0 mm.");
}

struct TravelCase {
    const char *note;
    double v;
    double max;
    double target;
};

// The result is never negative zero: 0.0 stands for everything not above zero.
const TravelCase kTravelCases[] = {
    {"inside", 100.0, 190.0, 100.0},
    {"above the travel", 500.0, 190.0, 190.0},
    {"below zero", -3.0, 240.0, 0.0},
    {"not a number", kNaN, 190.0, 0.0},
    {"plus infinity", kInf, 240.0, 240.0},
    {"minus infinity", -kInf, 190.0, 0.0},
    {"negative zero becomes zero", -0.0, 190.0, 0.0},
    {"tiny stays", 1e-05, 240.0, 1e-05},
    {"a NaN limit lets the target through", 500.0, kNaN, 500.0},
};

class StageClampTravel : public ::testing::TestWithParam<TravelCase> {};

TEST_P(StageClampTravel, Target) {
    const TravelCase &c = GetParam();
    // NaN and anything at or below zero give 0.0, an infinite request is cut to max, and a NaN max
    // lets 500 through unchanged.
    double got = clamp_to_travel(c.v, c.max);
    EXPECT_EQ(got, c.target);
    // Checked on every row, since negative zero must never come out, whatever the input.
    EXPECT_FALSE(std::signbit(got));
}

INSTANTIATE_TEST_SUITE_P(Cases, StageClampTravel, ::testing::ValuesIn(kTravelCases),
                         zelvo::test::case_name<::testing::TestParamInfo<TravelCase>>);

// Single-axis time is distance over speed, with no check on the speed: 20 mm at -4 gives -5 s.
// Gantry time uses the straight-line distance, so 100 and 150 give sqrt(32500) over speed. Homing
// adds a lead to half the travel over speed: 1 s plus 22.5/2.54 for a 45 mm rail, and 2 s plus the
// mean of 190 and 240 over 40 for the gantry.
TEST(StageEstimates, Seconds) {
    EXPECT_EQ(stage_run_time(0.0, 20.0, 6.35), 20.0 / 6.35);
    EXPECT_EQ(stage_run_time(12.7, 20.0, 6.35), std::fabs(12.7 - 20.0) / 6.35);
    EXPECT_EQ(stage_run_time(0.0, 90.0, 6.35), 90.0 / 6.35);
    EXPECT_EQ(stage_run_time(0.0, 20.0, -4.0), -5.0);
    EXPECT_EQ(gantry_run_time(0.0, 0.0, 100.0, 150.0, 160.0), std::sqrt(32500.0) / 160.0);
    EXPECT_EQ(gantry_run_time(0.0, 0.0, 300.0, 0.0, 160.0), 300.0 / 160.0);
    EXPECT_EQ(gantry_run_time(100.0, 150.0, 100.0, 150.0, 160.0), 0.0);
    EXPECT_EQ(liftrail_home_time(45.0, 2.54), 1.0 + 22.5 / 2.54);
    EXPECT_EQ(gantry_home_time(190.0, 240.0, 40.0), 2.0 + 215.0 / 40.0);
}

struct CountCase {
    const char *note;
    const char *line;
    // Digits as a view into the line, with any minus kept; empty when no count is found.
    std::optional<std::string_view> count;
};

// A count is POS, any white space, a colon, any white space, an optional minus, then digits. The
// first POS where this fits wins, and the digits come back as text of any length, so even a count
// too large for any integer type is returned.
const CountCase kCountCases[] = {
    {"firmware line", "POS: 512000 X12.700 $$$", "512000"},
    {"negative count", "POS: -40315 X-1.000 $$$", "-40315"},
    {"no separator needed beyond one", "POS:7 $$$", "7"},
    {"whitespace of every kind", "POS\t\x1c :\r 12 $$$", "12"},
    {"match may start anywhere", "I1 POS: 3 $$$", "3"},
    {"no count after the separators", "POS:X12.7 $$$", std::nullopt},
    {"no separator", "POS512000 $$$", std::nullopt},
    {"minus without digits", "POS: - 5 $$$", std::nullopt},
    {"later occurrence holds the count", "POSX POS: 42 $$$", "42"},
    {"count of any size", "POS: 123456789012345678901234567890 $$$",
     "123456789012345678901234567890"},
    {"no POS at all", "X12.7 $$$", std::nullopt},
    {"POS at the very end", "$$$ POS", std::nullopt},
};

class StagePositionCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(StagePositionCount, Digits) {
    const CountCase &c = GetParam();
    EXPECT_EQ(position_count(c.line), c.count);
}

INSTANTIATE_TEST_SUITE_P(Cases, StagePositionCount, ::testing::ValuesIn(kCountCases),
                         zelvo::test::case_name<::testing::TestParamInfo<CountCase>>);

}  // namespace
