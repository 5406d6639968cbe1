/*
 * Checks the reply parsers of a gas-regulated channel against what Python's re module and
 * arithmetic give for the same text. Covered are four single-field extractors, the X/Y/Z/W reading
 * map and the integer-over-divisor conversion, along with command texts, the settling band, the
 * settling pause and the setpoint range. Extractors return views into the reply, so the tests copy
 * them into owned strings before comparing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "case_name.hpp"
#include "zelvo/gasreg.hpp"

using namespace zelvo::core;

namespace {

using Parser = std::optional<std::string_view> (*)(std::string_view) noexcept;

// Copies the view into a string so EXPECT_EQ compares contents with the expected optional<string>
// and can print both. The view points into the case's text, which outlives the call.
std::optional<std::string> owned(std::optional<std::string_view> v) {
    if (!v) return std::nullopt;
    return std::string(*v);
}

struct FieldCase {
    const char *note;
    // Any of the four extractors, so one table covers version_code, status_digits, serial_field
    // and gas_digits.
    Parser parse;
    std::string text;
    std::optional<std::string> match;
};

// Expected: re.search(pattern, text).group(1), copied from the interpreter.
const FieldCase kFieldCases[] = {
    {"version line", version_code, "FW v1.2 code: 785\r", "785"},
    {"version glued", version_code, "code:785", "785"},
    {"version after mixed blanks", version_code, "code:  \t42 x", "42"},
    {"version second label", version_code, "code: x code: 9", "9"},
    {"version leading zero", version_code, "code: 0785", "0785"},
    {"version without digits", version_code, "code:", std::nullopt},
    {"version label is case sensitive", version_code, "Code: 5", std::nullopt},
    {"version sign is no digit", version_code, "code:-5", std::nullopt},
    {"version count line", version_code, "2", std::nullopt},
    {"status healthy", status_digits, "STATUS: 0x0 OK", "0"},
    {"status fault", status_digits, "STATUS: 0x2 FAULT", "2"},
    {"status upper hex glued", status_digits, "STATUS:0x1A", "1A"},
    {"status lower hex", status_digits, "STATUS: 0x1a", "1a"},
    {"status capital 0X", status_digits, "STATUS: 0X2", std::nullopt},
    {"status lower label", status_digits, "status: 0x2", std::nullopt},
    {"status without label", status_digits, "0x2 FAULT", std::nullopt},
    {"status second label", status_digits, "STATUS: 0xg STATUS: 0x3", "3"},
    {"status without digits", status_digits, "STATUS: 0x", std::nullopt},
    {"serial rest ignored", serial_field, "SERIAL: 123456 rest", "123456"},
    {"serial any non-blank", serial_field, "SERIAL:AB-12", "AB-12"},
    {"serial blanks only", serial_field, "SERIAL:   ", std::nullopt},
    {"serial label is case sensitive", serial_field, "serial: 1", std::nullopt},
    {"serial tab and return", serial_field, "SERIAL: \t7\r", "7"},
    {"serial takes the next run", serial_field, "SERIAL: SERIAL: 5", "SERIAL:"},
    {"gas", gas_digits, "C1 G: 8", "8"},
    {"gas no blank", gas_digits, "C2 G:3", "3"},
    {"gas unknown number", gas_digits, "C1 G: 12", "12"},
    {"gas register failed", gas_digits, "C1 G: ERR", std::nullopt},
    {"gas glued to a word", gas_digits, "CG: 5", std::nullopt},
    {"gas glued to underscore", gas_digits, "_G: 4", std::nullopt},
    {"gas after a sign", gas_digits, "-G: 4", "4"},
    {"gas leading zeros", gas_digits, "C1 G:  007", "007"},
    {"gas refusal", gas_digits, "BAD 0x202", std::nullopt},
    {"gas second field", gas_digits, "G: ERR G: 2", "2"},
    {"empty", gas_digits, "", std::nullopt},
};

class ReplyFields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(ReplyFields, MatchInterpreter) {
    const FieldCase &c = GetParam();
    // Notable rows: "code: x code: 9" yields 9 because the search moves on past a label without
    // digits, and status needs a lowercase 0x. Serial takes the next non-blank run even when that
    // run is another label. Gas refuses a G glued to a letter or underscore ("CG: 5", "_G: 4") but
    // accepts one after "-".
    EXPECT_EQ(owned(c.parse(c.text)), c.match) << c.note;
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplyFields, ::testing::ValuesIn(kFieldCases),
                         zelvo::test::case_name<::testing::TestParamInfo<FieldCase>>);

struct ReadingCase {
    const char *note;
    std::string text;
    // One optional per letter, empty when that letter never matched with a value.
    std::optional<std::string> x, y, z, w;
};

// Expected: {m[1]: m[2] for m in re.finditer(r"([XYZW]):\s*(-?[\w.]+)", text)}.
const ReadingCase kReadingCases[] = {
    {"full reading", "C1 X: 250 Y: 2431 Z: 250 W: ERR", "250", "2431", "250", "ERR"},
    {"negative, no W", "C1 X: -12 Y: 1 Z: 0", "-12", "1", "0", std::nullopt},
    {"last repeat wins", "X: 1 X: 2 Y:3", "2", "3", std::nullopt, std::nullopt},
    {"lone minus is no value", "X:- Y: 5", std::nullopt, "5", std::nullopt, std::nullopt},
    {"decimal point kept", "X: 25.5 Z:1", "25.5", std::nullopt, "1", std::nullopt},
    {"glued field swallowed", "X:250Y: 3", "250Y", std::nullopt, std::nullopt, std::nullopt},
    {"letter after a word", "AX: 1", "1", std::nullopt, std::nullopt, std::nullopt},
    {"empty W", "W:", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    {"minus at the end", "X: -", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    {"underscore and dot", "X:\t-7_1 W: E.R", "-7_1", std::nullopt, std::nullopt, "E.R"},
    {"refusal", "BAD 0x202", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
};

class Readings : public ::testing::TestWithParam<ReadingCase> {};

TEST_P(Readings, MatchInterpreter) {
    const ReadingCase &c = GetParam();
    // Each field keeps the last match for its letter, as a dict comprehension over finditer does:
    // "X: 1 X: 2" gives X = 2. The value run takes letters, digits, underscores and dots, so
    // "X:250Y: 3" gives X = "250Y" and no Y. A lone "-" is no value, and unlike gas_digits, a
    // letter after a word still matches ("AX: 1").
    ReadingFields f = reading_fields(c.text);
    EXPECT_EQ(owned(f.x), c.x) << c.note;
    EXPECT_EQ(owned(f.y), c.y) << c.note;
    EXPECT_EQ(owned(f.z), c.z) << c.note;
    EXPECT_EQ(owned(f.w), c.w) << c.note;
}

INSTANTIATE_TEST_SUITE_P(Cases, Readings, ::testing::ValuesIn(kReadingCases),
                         zelvo::test::case_name<::testing::TestParamInfo<ReadingCase>>);

struct WireCase {
    const char *note;
    std::string text;
    double divisor;
    // not_integer covers a point, letters, an underscore, a lone minus and empty text; too_large
    // covers a value past the largest double.
    WireValue::Status status;
    double value;
};

// Expected: int(text) / divisor.
const WireCase kWireCases[] = {
    {"flow", "250", 1000.0, WireValue::Status::ok, 0.25},
    {"temperature", "2431", 100.0, WireValue::Status::ok, 24.31},
    {"negative", "-12", 1000.0, WireValue::Status::ok, -0.012},
    {"leading zeros", "007", 1000.0, WireValue::Status::ok, 0.007},
    {"integer rounded once before dividing", "9007199254740993", 1000.0, WireValue::Status::ok,
     9007199254740992.0 / 1000.0},
    {"decimal point", "25.5", 1000.0, WireValue::Status::not_integer, 0},
    {"letters", "ERR", 1000.0, WireValue::Status::not_integer, 0},
    {"underscore", "1_000", 1000.0, WireValue::Status::not_integer, 0},
    {"lone minus", "-", 1000.0, WireValue::Status::not_integer, 0},
    {"empty", "", 1000.0, WireValue::Status::not_integer, 0},
    {"past the largest double", std::string(400, '9'), 1000.0, WireValue::Status::too_large, 0},
};

class WireValues : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireValues, AsTheInterpreterDivides) {
    const WireCase &c = GetParam();
    // 9007199254740993 has no exact double, so the integer first rounds to ...992 (ties to even)
    // and only then is divided, matching int(text) / divisor.
    WireValue v = scaled_wire_value(c.text, c.divisor);
    EXPECT_EQ(v.status, c.status) << c.note;
    // The value is compared exactly, and only when the status is ok.
    if (c.status == WireValue::Status::ok) {
        EXPECT_EQ(v.value, c.value) << c.note;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WireValues, ::testing::ValuesIn(kWireCases),
                         zelvo::test::case_name<::testing::TestParamInfo<WireCase>>);

TEST(WireValues, MinusZeroIsPlainZero) {
    // int("-0") is 0, which has no sign: 0 / 1000.0 is +0.0.
    WireValue v = scaled_wire_value("-0", 1000.0);
    // ASSERT stops here if parsing failed, so the sign check runs only on a parsed value.
    ASSERT_EQ(v.status, WireValue::Status::ok);
    EXPECT_FALSE(std::signbit(v.value));
}

// Channel and gas numbers are inserted as the text given, after C and X.
TEST(GasCommands, Texts) {
    EXPECT_EQ(reading_command("1"), "M300 C1 X Y Z W");
    EXPECT_EQ(gas_query_command("2"), "M300 C2 G");
    EXPECT_EQ(serial_query_command("2"), "M311 C2");
    EXPECT_EQ(gas_select_command("1", "3"), "G10 C1 X3");
}

struct SettleCase {
    const char *note;
    // band is a half-width: the flow counts as settled when it is within band of target, both
    // bounds included. The bound cases use 0.625, 0.375 and 0.125, which doubles hold exactly, so
    // 0.625 - 0.5 equals the band with no rounding.
    double flow, target, band;
    bool settled;
};

const double kNan = std::numeric_limits<double>::quiet_NaN();

const SettleCase kSettleCases[] = {
    {"inside", 0.49, 0.5, 0.02, true},
    {"on the upper bound", 0.625, 0.5, 0.125, true},
    {"on the lower bound", 0.375, 0.5, 0.125, true},
    {"just outside", 0.376, 0.5, 0.1, false},
    {"zero band needs equality", 0.5, 0.5, 0.0, true},
    {"zero band misses", 0.501, 0.5, 0.0, false},
    {"NaN band never settles", 0.5, 0.5, kNan, false},
};

class Settling : public ::testing::TestWithParam<SettleCase> {};

TEST_P(Settling, Band) {
    const SettleCase &c = GetParam();
    // A NaN band must read as unsettled. Every comparison with NaN is false, so the check has to
    // require being inside the band rather than merely reject being outside it.
    EXPECT_EQ(within_band(c.flow, c.target, c.band), c.settled) << c.note;
}

INSTANTIATE_TEST_SUITE_P(Cases, Settling, ::testing::ValuesIn(kSettleCases),
                         zelvo::test::case_name<::testing::TestParamInfo<SettleCase>>);

TEST(Settling, PauseIsThePollPeriodOrTheTimeLeft) {
    // Expects the smaller of the poll period and the time left, with equal values included.
    EXPECT_EQ(settle_pause(0.2, 5.0), 0.2);
    EXPECT_EQ(settle_pause(0.2, 0.05), 0.05);
    EXPECT_EQ(settle_pause(0.2, 0.2), 0.2);
}

struct RangeCase {
    const char *note;
    // Accepted when 0 <= value <= limit and value is finite. So -0.0 passes as 0 and 1e300 passes
    // under an infinite limit, yet infinity is refused even there, and NaN is refused.
    double value, limit;
    bool accepted;
};

const double kInf = std::numeric_limits<double>::infinity();

const RangeCase kRangeCases[] = {
    {"zero", 0.0, 1.0, true},
    {"negative zero", -0.0, 1.0, true},
    {"full scale itself", 1.0, 1.0, true},
    {"just above", 1.0000001, 1.0, false},
    {"just below zero", -0.001, 1.0, false},
    {"infinity", kInf, 5.0, false},
    {"minus infinity", -kInf, 5.0, false},
    {"infinite full scale", 1e300, kInf, true},
    {"infinity under an infinite full scale", kInf, kInf, false},
    {"not a number", std::numeric_limits<double>::quiet_NaN(), 5.0, false},
};

class SetpointRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(SetpointRange, ClosedInterval) {
    const RangeCase &c = GetParam();
    EXPECT_EQ(setpoint_in_range(c.value, c.limit), c.accepted) << c.note;
}

INSTANTIATE_TEST_SUITE_P(Cases, SetpointRange, ::testing::ValuesIn(kRangeCases),
                         zelvo::test::case_name<::testing::TestParamInfo<RangeCase>>);

}  // namespace
