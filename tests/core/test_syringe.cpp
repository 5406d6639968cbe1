/*
 * Tests the pure pieces of a syringe pump driver: valve, home, speed and stroke command text, and
 * which valve a number selects. It covers refusals for a non-positive speed, a speed over the
 * ceiling, a target outside the stroke, and relative moves that overrun either end. Further tests
 * pin the wording of position and zero-speed messages, time estimates, and the scan for the first
 * number in a reply. Each refusal helper returns an empty optional when its argument passes and a
 * full message otherwise, so callers test them in turn and stop at the first message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "case_name.hpp"
#include "zelvo/syringe.hpp"

using namespace zelvo::core;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Pump name spliced into every refusal; the helpers take it as an argument.
const std::string kName = "Zelvo Piston 1 mL";
const std::string kMu = "\xC2\xB5";

// ---------------------------------------------------------------------------------------------
// Commands.

struct CommandCase {
    const char *note;
    // Built by the command helper while the table is set up, so each row pairs actual output with
    // expected text.
    std::string got;
    std::string expected;
};

// Valves 0 and 1 set opposite X and Y flags. Numbers keep a point when integral, so 10000 shows as
// 10000.0, use exponent form when tiny, and are written unrounded.
const CommandCase kCommands[] = {
    {"select valve 0", valve_select_command(0), "G31 X1 Y0"},
    {"select valve 1", valve_select_command(1), "G31 X0 Y1"},
    {"home waiting", home_command("X", true), "G11 X W1"},
    {"home not waiting", home_command("X", false), "G11 X W0"},
    {"integral speed keeps its point", speed_command("X", 10000), "G2 X10000.0"},
    {"fractional speed", speed_command("X", 2500.5), "G2 X2500.5"},
    {"stroke not waiting", stroke_command("X", 0.5, false), "G7 X0.5 W0"},
    {"tiny target in exponent form", stroke_command("X", 0.00001, false), "G7 X1e-05 W0"},
    {"sum written unreduced", stroke_command("X", 0.1 + 0.2, true), "G7 X0.30000000000000004 W1"},
    {"stroke to the stroke end", stroke_command("X", 5000.0, true), "G7 X5000.0 W1"},
    {"other axis letter", stroke_command("A", 3.0, false), "G7 A3.0 W0"},
};

class SyringeCommandTable : public ::testing::TestWithParam<CommandCase> {};

TEST_P(SyringeCommandTable, Text) { EXPECT_EQ(GetParam().got, GetParam().expected) << GetParam().note; }

INSTANTIATE_TEST_SUITE_P(Cases, SyringeCommandTable, ::testing::ValuesIn(kCommands),
                         zelvo::test::case_name<::testing::TestParamInfo<CommandCase>>);

// Only the value 1 maps to valve 1; 0, negatives, other ports and a value past 32 bits all give 0.
TEST(SyringeValve, OnlyExactlyOneSelectsTheOutlet) {
    EXPECT_EQ(syringe_valve(1), 1);
    for (long long other : {0LL, 2LL, -1LL, 9LL, 1LL << 40}) EXPECT_EQ(syringe_valve(other), 0) << other;
}

// ---------------------------------------------------------------------------------------------
// Argument rules of the absolute move (1 mL pump: ceiling 40000, stroke 1000).

struct RunCase {
    const char *note;
    double speed;
    double target;
    // Empty when the move is allowed; otherwise the first refusal in rule order.
    std::optional<std::string> message;
};

// Speed and stroke messages print values in a short form with two significant digits, so -1200
// reads -1.2e+03, NaN reads nan, and 1000.001 prints like the stroke end. The ceiling message
// instead rounds the speed to a whole number, ties to even, so 40000.4 and 40000.5 both read 40000
// yet are still refused.
const RunCase kRunCases[] = {
    {"ceiling itself passes", 40000.0, 500.0, std::nullopt},
    {"both stroke ends pass", 1.0, 0.0, std::nullopt},
    {"upper stroke end passes", 1.0, 1000.0, std::nullopt},
    {"zero speed", 0.0, 500.0, kName + ": speed must be positive (got 0 " + kMu + "l/min)."},
    {"negative speed shows its value", -5.0, 500.0,
     kName + ": speed must be positive (got -5 " + kMu + "l/min)."},
    {"speed in exponent form", -1200.0, 500.0,
     kName + ": speed must be positive (got -1.2e+03 " + kMu + "l/min)."},
    {"nan speed is refused, not written", kNaN, 500.0,
     kName + ": speed must be positive (got nan " + kMu + "l/min)."},
    {"just above the ceiling shows the ceiling", 40000.4, 500.0,
     "Speed 40000 " + kMu + "l/min exceeds " + kName + " maximum of 40000 " + kMu + "l/min."},
    {"half goes to even", 40000.5, 500.0,
     "Speed 40000 " + kMu + "l/min exceeds " + kName + " maximum of 40000 " + kMu + "l/min."},
    {"infinite speed", kInf, 500.0,
     "Speed inf " + kMu + "l/min exceeds " + kName + " maximum of 40000 " + kMu + "l/min."},
    {"speed tested before target", 0.0, -1.0,
     kName + ": speed must be positive (got 0 " + kMu + "l/min)."},
    {"below the stroke", 100.0, -0.001,
     kName + ": target volume -0.001 " + kMu + "l is outside the pump's stroke [0, 1e+03] " + kMu + "l."},
    {"above the stroke shows like its end", 100.0, 1000.001,
     kName + ": target volume 1e+03 " + kMu + "l is outside the pump's stroke [0, 1e+03] " + kMu + "l."},
    {"nan target", 100.0, kNaN,
     kName + ": target volume nan " + kMu + "l is outside the pump's stroke [0, 1e+03] " + kMu + "l."},
};

class SyringeRunTable : public ::testing::TestWithParam<RunCase> {};

// The rules in the order an absolute move applies them.
std::optional<std::string> absolute_move_refusal(double speed, double target) {
    // Speed must be positive first; a NaN fails here and never reaches the ceiling test.
    if (auto refusal = speed_refusal(kName, speed)) return refusal;
    // A speed equal to the 40000 ceiling passes; only a larger one is refused.
    if (auto refusal = ceiling_refusal(kName, speed, 40000.0)) return refusal;
    // Checked last, so a bad speed hides a bad target.
    return stroke_refusal(kName, target, 1000.0);
}

TEST_P(SyringeRunTable, Refusal) {
    const RunCase &c = GetParam();
    EXPECT_EQ(absolute_move_refusal(c.speed, c.target), c.message) << c.note;
}

INSTANTIATE_TEST_SUITE_P(Cases, SyringeRunTable, ::testing::ValuesIn(kRunCases),
                         zelvo::test::case_name<::testing::TestParamInfo<RunCase>>);

// ---------------------------------------------------------------------------------------------
// Relative moves (5 mL pump: stroke 5000).

struct RelativeCase {
    const char *note;
    Stroke stroke;
    // Current piston position the volume is added to or taken from.
    double position;
    double volume;
    // Refusal for the sign of the volume alone, whatever the position.
    std::optional<std::string> volume_refusal;
    // Computed even when the volume is refused: a negative aspirate of 1 gives -1, and a negative
    // dispense of 0.5 from 3000 gives 3000.5.
    double target;
    std::optional<std::string> target_refusal;
};

// Aspirate adds the volume to the position and dispense subtracts it. Only strictly negative
// volumes are refused, so -0.0 passes and leaves 250. The stroke end 5000 is reachable, 5200 is
// refused naming the volume, and a dispense to -500 is refused naming the position before the
// move.
const RelativeCase kRelativeCases[] = {
    {"aspirate from home", Stroke::aspirate, 0.0, 3000.0, std::nullopt, 3000.0, std::nullopt},
    {"aspirate to the stroke end", Stroke::aspirate, 4000.0, 1000.0, std::nullopt, 5000.0, std::nullopt},
    {"aspirate beyond names the volume", Stroke::aspirate, 4000.0, 1200.0, std::nullopt, 5200.0,
     "Aspirate 1.2e+03 " + kMu + "l would exceed pump capacity (5e+03 " + kMu + "l)."},
    {"negative aspirate", Stroke::aspirate, 0.0, -1.0,
     kName + ": aspirate volume must not be negative (got -1 " + kMu +
         "l); use dispense() to move the piston the other way.",
     -1.0, std::nullopt},
    {"dispense to home", Stroke::dispense, 3000.0, 3000.0, std::nullopt, 0.0, std::nullopt},
    {"dispense below home names the position", Stroke::dispense, 3000.0, 3500.0, std::nullopt, -500.0,
     "Dispense 3.5e+03 " + kMu + "l would go below 0 (current position 3e+03 " + kMu + "l)."},
    {"negative dispense", Stroke::dispense, 3000.0, -0.5,
     kName + ": dispense volume must not be negative (got -0.5 " + kMu +
         "l); use aspirate() to move the piston the other way.",
     3000.5, std::nullopt},
    {"zero volume stays put", Stroke::dispense, 250.0, 0.0, std::nullopt, 250.0, std::nullopt},
    {"negative zero is not negative", Stroke::aspirate, 250.0, -0.0, std::nullopt, 250.0, std::nullopt},
    {"sum unreduced", Stroke::aspirate, 0.1, 0.2, std::nullopt, 0.1 + 0.2, std::nullopt},
};

class SyringeRelativeTable : public ::testing::TestWithParam<RelativeCase> {};

TEST_P(SyringeRelativeTable, VolumeThenTarget) {
    const RelativeCase &c = GetParam();
    EXPECT_EQ(relative_volume_refusal(kName, c.stroke, c.volume), c.volume_refusal) << c.note;
    double target = stroke_target(c.stroke, c.position, c.volume);
    EXPECT_EQ(target, c.target) << c.note;
    // Aspirate can only overrun the top of the stroke and dispense only the bottom, so each
    // direction checks just its own end.
    EXPECT_EQ(c.stroke == Stroke::aspirate ? capacity_refusal(c.volume, target, 5000.0)
                                           : below_home_refusal(c.volume, target, c.position),
              c.target_refusal)
        << c.note;
}

INSTANTIATE_TEST_SUITE_P(Cases, SyringeRelativeTable, ::testing::ValuesIn(kRelativeCases),
                         zelvo::test::case_name<::testing::TestParamInfo<RelativeCase>>);

TEST(SyringeMessages, UnknownPositionAndZeroSpeeds) {
    EXPECT_EQ(unknown_position_message("P"),
              "P: piston position is unknown (a prior move is still in flight, was stopped, or a "
              "non-blocking run()/home() has not been confirmed complete) \xE2\x80\x94 home() "
              "(wait=True) to re-establish a known position before using the relative API.");
    EXPECT_EQ(zero_speed_message("P"), "Speed of P set to 0.");
    EXPECT_EQ(zero_homing_speed_message("P"), "Homing speed of P is 0.");
}

// ---------------------------------------------------------------------------------------------
// Estimates.

struct EstimateCase {
    const char *note;
    double got;
    double expected;
};

const EstimateCase kEstimates[] = {
    {"known position", move_estimate(200.0, 800.0, 10000.0), 3.6},
    {"midpoint of a 1 mL stroke", move_estimate(stroke_midpoint(1000.0), 800.0, 10000.0), 1.8},
    {"position 0 is a position", move_estimate(0.0, 1000.0, 6000.0), 10.0},
    {"no travel", move_estimate(450.0, 450.0, 5000.0), 0.0},
    {"negative speed, negative time", move_estimate(0.0, 100.0, -6000.0), -1.0},
    {"worked example of the 5 mL pump", move_estimate(0.0, 3000.0, 2000.0), 90.0},
    {"homing 100 uL", home_estimate(100.0, syringe_homing_speed(100.0)), 2.5},
    {"homing 1 mL", home_estimate(1000.0, syringe_homing_speed(1000.0)), 2.5},
    {"homing 5 mL", home_estimate(5000.0, syringe_homing_speed(5000.0)), 2.5},
};

class SyringeEstimateTable : public ::testing::TestWithParam<EstimateCase> {};

// DOUBLE_EQ allows a few ulps; the exact order of operations is pinned by the next test.
TEST_P(SyringeEstimateTable, Seconds) { EXPECT_DOUBLE_EQ(GetParam().got, GetParam().expected) << GetParam().note; }

INSTANTIATE_TEST_SUITE_P(Cases, SyringeEstimateTable, ::testing::ValuesIn(kEstimates),
                         zelvo::test::case_name<::testing::TestParamInfo<EstimateCase>>);

TEST(SyringeEstimate, MultipliesBeforeDividing) {
    // 0.1 * 60 / 7 and 0.1 * (60 / 7) differ in the last bit.
    EXPECT_EQ(move_estimate(0.0, 0.1, 7.0), 0.1 * 60.0 / 7.0);
    // Home estimate halves the stroke before the same multiply-then-divide, so a 0.2 stroke must
    // equal the move estimate for 0.1.
    EXPECT_EQ(home_estimate(0.2, 7.0), 0.1 * 60.0 / 7.0);
}

// ---------------------------------------------------------------------------------------------
// Reply scanning. Expected: the interpreter's re.search with the module's pattern.

struct ScanCase {
    const char *note;
    std::string text;
    std::optional<std::string> match;
};

// A number is an optional sign, then digits with at most one point and at least one digit, with no
// exponent. A sign counts only directly before the digits, so +-3 gives -3, and the first such run
// in the text wins.
const ScanCase kFirstNumberCases[] = {
    {"integer in a position line", "POS 12 $$$", "12"},
    {"no number", "abc", std::nullopt},
    {"second sign", "+-3", "-3"},
    {"no exponent", "-.5e3", "-.5"},
    {"lone point", ".", std::nullopt},
    {"point then blank", ". 5", "5"},
    {"trailing point", "3.", "3."},
    {"stops at the second point", "a1.2.3", "1.2"},
    {"lone sign", "+", std::nullopt},
    {"carriage return", "V 0\r", "0"},
    {"negative zero", "x-0", "-0"},
    {"empty", "", std::nullopt},
};

class SyringeFirstNumberTable : public ::testing::TestWithParam<ScanCase> {};

TEST_P(SyringeFirstNumberTable, MatchesInterpreter) {
    const ScanCase &c = GetParam();
    std::optional<std::string_view> got = first_number(c.text);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.match) << c.note;
}

INSTANTIATE_TEST_SUITE_P(Cases, SyringeFirstNumberTable, ::testing::ValuesIn(kFirstNumberCases),
                         zelvo::test::case_name<::testing::TestParamInfo<ScanCase>>);

}  // namespace
