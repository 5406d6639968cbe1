/*
 * Checks the roll-call helpers. parse_rollcall reads a device readout and takes the codes that
 * follow the host-slot token I0 on the first usable complete line. parse_int_token mirrors Python
 * int() on one token. is_not_chain_head matches a follower's refusal line. probe_answered and
 * mentions_brand recognise any answer during the scan's probe phase. parse_rollcall returns one of
 * three statuses: codes with the list, no_list with an empty list, or needs_interpreter when only
 * Python's own rules can settle the text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "zelvo/rollcall.hpp"

using namespace zelvo::core;

namespace {

using Codes = std::vector<long long>;

struct ParseCase {
    const char *note;
    std::string readout;
    // A row with nullopt expects status no_list and an empty code list.
    std::optional<Codes> codes;   // nullopt: no list
};

// Expectations are what the interpreter's own line splitting, str.split() and int() give.
const ParseCase kParseCases[] = {
    {"plain answer", "I0 4 1 3\n", Codes{4, 1, 3}},
    {"commas and CR LF", "I0,4,1,3\r\n", Codes{4, 1, 3}},
    {"no line feed yet", "I0 4 1", std::nullopt},
    {"line still arriving is ignored", "I0 4 12\nI0 9", Codes{4, 12}},
    {"partial line never passes for a list", "banner\nI0 4 1", std::nullopt},
    {"CR alone does not complete the text", "I0 4 1\r", std::nullopt},
    {"sentinel only", "I0 -99\n", std::nullopt},
    {"sentinel skipped", "I0 -99 4 1\n", Codes{4, 1}},
    {"sentinel line then answer", "I0 -99\nI0 4 1\n", Codes{4, 1}},
    {"sentinel written with zeros and underscore", "I0 -0099 -9_9 4\n", Codes{4}},
    {"words after codes skipped", "I0 4 OK 1 DONE\n", Codes{4, 1}},
    {"numeric trailing token kept", "I0 4 1 27\n", Codes{4, 1, 27}},
    {"lower-case host slot", "i0 4 1\n", std::nullopt},
    {"host slot glued to text", "xI0 4\n", std::nullopt},
    {"host slot glued to code", "I04 1\n", std::nullopt},
    {"host slot anywhere in the line", "I3 OK I0 4 1\n", Codes{4, 1}},
    {"tokens before host slot ignored", "5 6 I0 7\n", Codes{7}},
    {"first host slot starts the codes", "I0 4 I0 5\n", Codes{4, 5}},
    {"first usable line wins", "I0 4\nI0 5 6\n", Codes{4}},
    {"banner before answer", "Zelvo v2.1 ready\r\nI0 1 2\r\nDONE\r\n", Codes{1, 2}},
    {"duplicates and negatives kept", "I0 3 3 -1 0 65535\n", Codes{3, 3, -1, 0, 65535}},
    {"signs, zeros, underscores", "I0 +4 007 1_0\n", Codes{4, 7, 10}},
    {"tokens int() refuses", "I0 4_ _4 4__4 + -- 0x10 1e3 4.0 5\n", Codes{5}},
    {"comma glued to host slot", "I0,\n", std::nullopt},
    {"tab and unit separator are blanks", "I0\t4\x1f" "5\n", Codes{4, 5}},
    {"vertical tab splits lines", "I0\x0b" "4\n", std::nullopt},
    {"form feed splits lines", "I0 4\x0c" "I0 5\n", Codes{4}},
    {"file separator splits lines", "I0\x1c" "4\n", std::nullopt},
    {"host slot alone", "I0\n", std::nullopt},
    {"empty text", "", std::nullopt},
    {"only line feeds", "\n\n\r\n", std::nullopt},
    {"eighteen digits fit", "I0 999999999999999999\n", Codes{999999999999999999LL}},
};

class RollcallParseTable : public ::testing::TestWithParam<ParseCase> {};

// Only text up to the last line feed counts, so a readout with no line feed gives no list. Lines
// split as Python does, so \x0b, \x0c and \x1c also end lines. The first line with a standalone I0
// followed by at least one int()-accepted code wins. Tokens int() refuses, later I0 tokens and -99
// in any spelling (-0099, -9_9) are dropped.
TEST_P(RollcallParseTable, MatchesInterpreterRules) {
    const ParseCase &c = GetParam();
    RollcallParse r = parse_rollcall(c.readout);
    if (c.codes) {
        ASSERT_EQ(r.status, RollcallStatus::codes) << c.note;
        EXPECT_EQ(r.codes, *c.codes) << c.note;
    } else {
        EXPECT_EQ(r.status, RollcallStatus::no_list) << c.note;
        EXPECT_TRUE(r.codes.empty()) << c.note;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RollcallParseTable, ::testing::ValuesIn(kParseCases),
                         zelvo::test::case_name<::testing::TestParamInfo<ParseCase>>);

TEST(RollcallParse, HandsOverWhatOnlyTheInterpreterDecides) {
    // Non-ASCII text (other digits, line and white-space characters) and integers beyond 64
    // bits go to the interpreter; bytes after the last line feed never matter.
    EXPECT_EQ(parse_rollcall("I0 4\xc2\x85" "5\n").status, RollcallStatus::needs_interpreter);
    // Nineteen digits go past what parse_rollcall settles itself, even though this value fits in
    // 64 bits, so the text is handed over.
    EXPECT_EQ(parse_rollcall("I0 1234567890123456789\n").status, RollcallStatus::needs_interpreter);
    // \xff sits after the last line feed and is never read, so no hand-over happens.
    EXPECT_EQ(parse_rollcall("I0 4\n\xff").status, RollcallStatus::codes);
    // A long token int() refuses anyway, or one on a line after the winner, is decided here.
    EXPECT_EQ(parse_rollcall("I0 12345678901234567890x 4\n").codes, Codes{4});
    // The long token sits on a line after the winning line, so it is never examined.
    EXPECT_EQ(parse_rollcall("I0 4\nI0 12345678901234567890\n").codes, Codes{4});
}

// value is checked only when kind is IntToken::value.
struct IntCase {
    const char *token;
    IntToken kind;
    long long value;
};

// int(token) as the interpreter answers it.
const IntCase kIntCases[] = {
    {"5", IntToken::value, 5},          {"+5", IntToken::value, 5},
    {"-5", IntToken::value, -5},        {"0005", IntToken::value, 5},
    {"-0", IntToken::value, 0},         {"5_000", IntToken::value, 5000},
    {"+0_7", IntToken::value, 7},       {"0_0", IntToken::value, 0},
    {"", IntToken::invalid, 0},         {"+", IntToken::invalid, 0},
    {"--5", IntToken::invalid, 0},      {"+-5", IntToken::invalid, 0},
    {"5__0", IntToken::invalid, 0},     {"_5", IntToken::invalid, 0},
    {"5_", IntToken::invalid, 0},       {"-_5", IntToken::invalid, 0},
    {"0x10", IntToken::invalid, 0},     {"1e3", IntToken::invalid, 0},
    {"OK", IntToken::invalid, 0},       {"4.0", IntToken::invalid, 0},
    {"-999999999999999999", IntToken::value, -999999999999999999LL},
    {"1_000_000_000_000_000_000", IntToken::too_long, 0},
    {"1234567890123456789_", IntToken::invalid, 0},
    {"1234567890123456789__0", IntToken::invalid, 0},
};

class IntTokenTable : public ::testing::TestWithParam<IntCase> {};

TEST_P(IntTokenTable, ConvertsAsIntDoes) {
    const IntCase &c = GetParam();
    long long v = 0;
    // too_long is reported only for a token int() would accept. For example, the nineteen digits
    // of 1_000_000_000_000_000_000 give too_long, while 1234567890123456789_ is invalid because of
    // its trailing underscore.
    ASSERT_EQ(parse_int_token(c.token, v), c.kind) << '"' << c.token << '"';
    if (c.kind == IntToken::value) {
        EXPECT_EQ(v, c.value) << '"' << c.token << '"';
    }
}

// No name generator is given, so gtest names these instances by index.
INSTANTIATE_TEST_SUITE_P(Cases, IntTokenTable, ::testing::ValuesIn(kIntCases));

struct TextCase {
    const char *note;
    std::string text;
    bool expected;
};

// re.search(r"(?:^|\s)I\d{1,3}\s+BAD\s+0x10[CD]\b", text, re.IGNORECASE).
const TextCase kNotHeadCases[] = {
    {"follower address refusal", "I3 BAD 0x10C", true},
    {"any letter case", "i3 bad 0x10d", true},
    {"after other lines", "Zelvo\r\nI12 BAD 0x10D\r\n", true},
    {"three-digit address", "I123 BAD 0x10C", true},
    {"four-digit address", "I1234 BAD 0x10C", false},
    {"runs of white space", "I3 \t BAD\x1f 0x10c\r\n", true},
    {"other refusal code", "I3 BAD 0x10A", false},
    {"code runs on", "I3 BAD 0x10CD", false},
    {"code ends at punctuation", "I3 BAD 0x10C.", true},
    {"glued to preceding text", "xI3 BAD 0x10C", false},
    {"after a blank in the line", "OK I3 BAD 0x10C", true},
    {"no address", "I BAD 0x10C", false},
    {"no blank before BAD", "I3BAD 0x10C", false},
    {"BAD glued to code", "I3 BAD0x10C", false},
    {"upper-case X", "I3 BAD 0X10C", true},
    {"cut short", "I3 BAD 0x10", false},
    {"empty", "", false},
};

class NotHeadTable : public ::testing::TestWithParam<TextCase> {};

TEST_P(NotHeadTable, MatchesInterpreterRegex) {
    const TextCase &c = GetParam();
    EXPECT_EQ(is_not_chain_head(c.text), c.expected) << c.note;
}

INSTANTIATE_TEST_SUITE_P(Cases, NotHeadTable, ::testing::ValuesIn(kNotHeadCases),
                         zelvo::test::case_name<::testing::TestParamInfo<TextCase>>);

// What the scan's probe phase accepts as an answer.
const TextCase kProbeCases[] = {
    {"completion word", "DONE\r\n", true},
    {"completion word in lower case", "done\r\n", false},
    {"host slot", "I0 4", true},
    {"host slot inside a word still counts", "xI01", true},
    {"brand word any case", "...ZeLvO...", true},
    {"refusal only", "I3 BAD 0x10C\r\n", false},
    {"nothing", "", false},
};

class ProbeAnsweredTable : public ::testing::TestWithParam<TextCase> {};

// DONE must be upper case, while I0 counts even inside a word ("xI01"), and the brand word counts
// in any letter case. A refusal line alone is no answer.
TEST_P(ProbeAnsweredTable, Detects) {
    const TextCase &c = GetParam();
    EXPECT_EQ(probe_answered(c.text), c.expected) << c.note;
}

INSTANTIATE_TEST_SUITE_P(Cases, ProbeAnsweredTable, ::testing::ValuesIn(kProbeCases),
                         zelvo::test::case_name<::testing::TestParamInfo<TextCase>>);

TEST(MentionsBrand, AnyLetterCase) {
    // The word must appear unbroken; a blank inside it ("zelv o") stops the match.
    EXPECT_TRUE(mentions_brand("Welcome to ZELVO"));
    EXPECT_FALSE(mentions_brand("zelv o"));
}

}  // namespace
