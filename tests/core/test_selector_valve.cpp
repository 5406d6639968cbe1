/*
 * Exercises the arithmetic for a selector valve whose ports are evenly spaced fractions of a turn.
 * It turns a port number into a rotation and a stage move command, reads a rotation back into a
 * port or a failure kind, converts decimal text to a double, and estimates travel and homing time.
 * It also finds the number after an axis letter in a position reply. Each area is a table run
 * through a parameterised test, so a new case is one row. Expected values are exact doubles, so
 * the tests also pin the order of operations: a reordered product changes the last bit and fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "case_name.hpp"
#include "zelvo/selector_valve.hpp"
#include "zelvo/stage.hpp"

using namespace zelvo::core;

namespace {

// Twelve ports, each one twelfth of a turn; no double holds 1/12 exactly, so products with it land
// just off round values.
constexpr double kIncrement = 1.0 / 12.0;
constexpr double kInf = std::numeric_limits<double>::infinity();

struct MoveCase {
    const char *note;
    // One-based: port 1 is rotation 0 and port 4 is three increments, 0.25.
    long long port;
    // Becomes the trailing W1 or W0 of the move.
    bool wait;
    const char *command;
};

// The fraction is the product as computed, written into the move as the interpreter prints it.
const MoveCase kMoves[] = {
    {"quarter turn", 4, true, "G0 X0.25 W1"},
    {"half turn", 7, true, "G0 X0.5 W1"},
    {"product just below five twelfths", 6, true, "G0 X0.41666666666666663 W1"},
    {"last port without waiting", 12, false, "G0 X0.9166666666666666 W0"},
    {"one increment", 2, true, "G0 X0.08333333333333333 W1"},
};

class PortMove : public ::testing::TestWithParam<MoveCase> {};

TEST_P(PortMove, Command) {
    const MoveCase &c = GetParam();
    // The fraction is passed as a single X-axis target, so the text comes from the general stage
    // move builder.
    const AxisTarget target[] = {{"X", port_fraction(kIncrement, c.port)}};
    EXPECT_EQ(stage_move_command(target, c.wait), c.command);
}

INSTANTIATE_TEST_SUITE_P(Cases, PortMove, ::testing::ValuesIn(kMoves),
                         zelvo::test::case_name<::testing::TestParamInfo<MoveCase>>);

struct DecimalCase {
    const char *note;
    std::string text;
    // Expected double, compared both by value and by sign bit.
    double value;
};

// What float() gives for each text.
const DecimalCase kDecimals[] = {
    {"fraction", "0.5", 0.5},
    {"plus sign and bare point", "+.5", 0.5},
    {"trailing point", "-3.", -3.0},
    {"leading zeros", "007.50", 7.5},
    {"nearest double", "0.1", 0.1},
    {"too large", std::string(400, '9'), kInf},
    {"too large, negative", "-" + std::string(400, '9') + ".5", -kInf},
    {"subnormal", "0." + std::string(320, '0') + "5", 5e-321},
    {"too small", "0." + std::string(400, '0') + "1", 0.0},
    {"too small, negative", "-0." + std::string(400, '0') + "1", -0.0},
};

class DecimalValue : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(DecimalValue, AsFloatReadsIt) {
    const DecimalCase &c = GetParam();
    // Overflow and underflow are not errors: 400 nines read as infinity and a 1 after 400 zeros
    // reads as zero.
    double got = decimal_value(c.text);
    EXPECT_EQ(got, c.value);
    // EXPECT_EQ treats 0.0 and -0.0 as equal, so only this check makes the negative too-small row
    // require the minus sign to survive underflow.
    EXPECT_EQ(std::signbit(got), std::signbit(c.value));
}

INSTANTIATE_TEST_SUITE_P(Cases, DecimalValue, ::testing::ValuesIn(kDecimals),
                         zelvo::test::case_name<::testing::TestParamInfo<DecimalCase>>);

using Kind = PortReading::Kind;

struct RotationCase {
    const char *note;
    double rotation;
    double increment;
    // Signed count; 0 and the largest long long are used to reach the modulo-by-zero and outside
    // results.
    long long num_ports;
    Kind kind;
    long long port;
};

// The step count is rotation over increment rounded half to even, and the port is that step plus
// one. With 0.375, 4.5 steps round to 4, giving port 5. A full turn of about 12 steps wraps to
// port 1, but 1.05 gives about 12.6, rounds to 13, and is outside. With -0.04, about -0.48 rounds
// to 0, giving port 1, while -0.05 gives -0.6 and is outside.
const RotationCase kRotations[] = {
    {"just below five steps", 0.41666, kIncrement, 12, Kind::port, 6},
    {"half turn", 0.5, kIncrement, 12, Kind::port, 7},
    {"tie 4.5 goes to even", 0.375, kIncrement, 12, Kind::port, 5},
    {"tie 1.5 goes to even", 0.125, kIncrement, 12, Kind::port, 3},
    {"full turn wraps to port 1", 1.0, kIncrement, 12, Kind::port, 1},
    {"small negative rounds to 0", -0.04, kIncrement, 12, Kind::port, 1},
    {"minus one step", -0.05, kIncrement, 12, Kind::outside, 0},
    {"thirteen steps", 1.05, kIncrement, 12, Kind::outside, 0},
    {"far beyond every integer", 1e300, kIncrement, 0x7fffffffffffffffLL, Kind::outside, 0},
    {"infinite reading", kInf, kIncrement, 12, Kind::infinite, 0},
    {"quotient overflows", 1e308, kIncrement, 12, Kind::infinite, 0},
    {"zero increment", 0.5, 0.0, 12, Kind::division_by_zero, 0},
    {"infinity over infinity", kInf, kInf, 12, Kind::not_a_number, 0},
    {"no ports, count 0", 0.0, kIncrement, 0, Kind::modulo_by_zero, 0},
    {"no ports, count 1", 0.1, kIncrement, 0, Kind::outside, 0},
};

class PortFromRotation : public ::testing::TestWithParam<RotationCase> {};

TEST_P(PortFromRotation, Reading) {
    const RotationCase &c = GetParam();
    PortReading got = port_from_rotation(c.rotation, c.increment, c.num_ports);
    EXPECT_EQ(got.kind, c.kind);
    // Only a port result carries a port number; other kinds leave it unchecked.
    if (c.kind == Kind::port) {
        EXPECT_EQ(got.port, c.port);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PortFromRotation, ::testing::ValuesIn(kRotations),
                         zelvo::test::case_name<::testing::TestParamInfo<RotationCase>>);

struct TravelCase {
    const char *note;
    // Ports to travel; not reduced modulo a turn.
    double delta;
    double rpm;
    // Lower bound home_seconds puts on its result.
    double floor;
    double run;   // port_travel_seconds
    double home;  // home_seconds
};

// One port is an eighth of a second at 40 rpm; the products are the doubles the order of
// operations gives (5 ports lands just below 5/8).
const TravelCase kTravels[] = {
    {"no travel", 0.0, 40.0, 6.0, 0.0, 6.0},
    {"one port", 1.0, 40.0, 6.0, 0.125, 6.0},
    {"five ports", 5.0, 40.0, 6.0, 0.6249999999999999, 6.0},
    {"eleven ports", 11.0, 40.0, 6.0, 1.375, 6.0},
    {"beyond one turn", 39.0, 40.0, 6.0, 4.875, 6.0},
    {"home travels at least one port", 0.0, 40.0, 0.0, 0.0, 0.125},
    {"travel above the floor", 11.0, 40.0, 1.0, 1.375, 1.375},
    {"NaN floor never wins", 2.0, 40.0, std::numeric_limits<double>::quiet_NaN(), 0.25, 0.25},
};

class TravelTime : public ::testing::TestWithParam<TravelCase> {};

TEST_P(TravelTime, Seconds) {
    const TravelCase &c = GetParam();
    // At 40 rpm a turn takes 1.5 s, so a twelfth is 0.125 s; 39 ports give 4.875 s, more than one
    // turn.
    EXPECT_EQ(port_travel_seconds(c.delta, kIncrement, c.rpm), c.run);
    // Home time is the larger of the floor and the travel time of at least one port. Floor 0 with
    // no travel still gives 0.125. A NaN floor is ignored, leaving 0.25 for two ports.
    EXPECT_EQ(home_seconds(c.delta, kIncrement, c.rpm, c.floor), c.home);
}

INSTANTIATE_TEST_SUITE_P(Cases, TravelTime, ::testing::ValuesIn(kTravels),
                         zelvo::test::case_name<::testing::TestParamInfo<TravelCase>>);

// ---------------------------------------------------------------------------------------------
// The number after an axis letter in a position reply. Expected: the interpreter's re.search
// with _POS_VALUE_TEMPLATE filled with the escaped letter.

struct ScanCase {
    const char *note;
    std::string text;
    // Empty when no number follows the axis text anywhere in the line.
    std::optional<std::string> match;
};

// A match is the axis text, optional white space (including the \x1c separator), an optional sign,
// then digits with at most one point and at least one digit. There is no exponent, and the first
// place where all of this fits wins, which is why X+-3 is skipped for X7.
const ScanCase kAxisCases[] = {
    {"glued to the letter", "POS X250.5 $$$", "250.5"},
    {"blank and sign", "POS X -12 $$$", "-12"},
    {"point and digits", "X.5", ".5"},
    {"trailing point", "X+3.", "+3."},
    {"no axis letter", "POS 12 $$$", std::nullopt},
    {"letter not followed by a number", "X Y12", std::nullopt},
    {"second letter counts", "XX5", "5"},
    {"signed fraction", "X-.5", "-.5"},
    {"only the first letter with a number counts", "X+-3 X7 X8", "7"},
    {"every kind of white space", "X\t\x1c 9", "9"},
    {"no exponent", "X1e5", "1"},
    {"lone point", "X.", std::nullopt},
    {"signed point", "X+.", std::nullopt},
    {"lone sign", "X-", std::nullopt},
    {"stops at the second point", "X3..4", "3."},
    {"leading zeros kept", "X 007.250", "007.250"},
    {"lower case is another letter", "x5", std::nullopt},
    {"empty", "", std::nullopt},
};

class PositionAxisTable : public ::testing::TestWithParam<ScanCase> {};

TEST_P(PositionAxisTable, MatchesInterpreter) {
    const ScanCase &c = GetParam();
    std::optional<std::string_view> got = axis_number(c.text, "X");
    // The view is copied into a string so it can be compared with the expected optional string.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.match) << c.note;
}

INSTANTIATE_TEST_SUITE_P(Cases, PositionAxisTable, ::testing::ValuesIn(kAxisCases),
                         zelvo::test::case_name<::testing::TestParamInfo<ScanCase>>);

// The axis argument is matched as literal text, not a pattern. A dot or plus matches only itself,
// a multi-character axis like X Y must appear whole, and an empty axis yields the first number in
// the text.
TEST(PositionAxisNumber, AnyAxisText) {
    const std::string text = "Q. +4 X Y 9 A7";
    EXPECT_EQ(axis_number(text, "A"), "7");
    EXPECT_EQ(axis_number(text, "X Y"), "9");
    EXPECT_EQ(axis_number(text, ""), "+4");
    EXPECT_EQ(axis_number(text, "."), "+4");
    EXPECT_EQ(axis_number(text, "+"), "4");
    EXPECT_EQ(axis_number("X", "XY"), std::nullopt);
}

}  // namespace
