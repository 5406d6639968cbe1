/*
 * Checks three text scanners against the Python regular expressions written above their tables.
 * first_integer returns the leftmost digit run, with a minus only when the minus directly precedes
 * it. homed_flags lists axis letter and 0/1 pairs. has_version tests for a lower-case v with three
 * dotted numbers at a word start. Each row carries a text and what re gives for it, and each test
 * runs the row through the C++ function and compares.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "case_name.hpp"
#include "zelvo/queries.hpp"

using namespace zelvo::core;

namespace {

// match is nullopt when the text holds no digit.
struct IntegerCase {
    const char *note;
    std::string text;
    std::optional<std::string> match;
};

// Expected: re.search(r"-?\d+", text).group().
const IntegerCase kIntegerCases[] = {
    {"type code with carriage return", "12\r", "12"},
    {"sign and leftmost", "ID -3 then 5", "-3"},
    {"reserved high code", "65535", "65535"},
    {"zero", "0", "0"},
    {"minus without digits is skipped", "- 7", "7"},
    {"double minus", "--5", "-5"},
    {"glued to letters", "T17x", "17"},
    {"leading zeros kept", "007", "007"},
    {"longer than any integer type", "99999999999999999999999", "99999999999999999999999"},
    {"no digits", "ERR\r", std::nullopt},
    {"lone minus", "-", std::nullopt},
    {"empty", "", std::nullopt},
};

class FirstIntegerTable : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(FirstIntegerTable, MatchesInterpreter) {
    const IntegerCase &c = GetParam();
    // The result is a view into c.text, which the test parameter keeps alive. It is copied into a
    // string to compare with the row. In "- 7" the blank separates the minus from the digits, so 7
    // comes back unsigned; in "--5" only the second minus joins.
    std::optional<std::string_view> got = first_integer(c.text);
    std::optional<std::string> as_string;
    if (got) as_string = std::string(*got);
    EXPECT_EQ(as_string, c.match) << c.note;
}

INSTANTIATE_TEST_SUITE_P(Cases, FirstIntegerTable, ::testing::ValuesIn(kIntegerCases),
                         zelvo::test::case_name<::testing::TestParamInfo<IntegerCase>>);

// flags holds each match as an upper-cased axis letter and whether it is homed.
struct HomedCase {
    const char *note;
    std::string text;
    std::vector<std::pair<char, bool>> flags;
};

// Expected: re.findall(r"([A-Z])\s*HOMED:\s*([01])", text, re.I), letter upper-cased.
const HomedCase kHomedCases[] = {
    {"two axes", "X HOMED:1 Y HOMED:0", {{'X', true}, {'Y', false}}},
    {"lower case with blanks", "x homed: 1", {{'X', true}}},
    {"repeated axis kept in order", "X HOMED:0 X HOMED:1", {{'X', false}, {'X', true}}},
    {"letter glued to the word", "XHOMED:1", {{'X', true}}},
    {"tab and carriage return", "Z\tHOMED:\t0\r", {{'Z', false}}},
    {"letter taken from a longer word", "AXIS HOMED:1", {{'S', true}}},
    {"digit other than 0 or 1", "X HOMED:2", {}},
    {"no letter", "HOMED:1", {}},
    {"no colon", "X HOMED 1", {}},
    {"digit before letter", "1 HOMED:1", {}},
    {"fields run together", "X HOMED:1Y HOMED:0", {{'X', true}, {'Y', false}}},
    {"empty", "", {}},
};

class HomedTable : public ::testing::TestWithParam<HomedCase> {};

TEST_P(HomedTable, MatchesInterpreter) {
    const HomedCase &c = GetParam();
    std::vector<std::pair<char, bool>> got;
    // The axis is the single letter directly before optional white space and HOMED, so "AXIS
    // HOMED:1" yields S. Only 0 or 1 after the colon counts, and matches keep their order, repeats
    // included.
    for (const HomedFlag &f : homed_flags(c.text)) got.emplace_back(f.axis, f.homed);
    EXPECT_EQ(got, c.flags) << c.note;
}

INSTANTIATE_TEST_SUITE_P(Cases, HomedTable, ::testing::ValuesIn(kHomedCases),
                         zelvo::test::case_name<::testing::TestParamInfo<HomedCase>>);

struct VersionCase {
    const char *note;
    std::string text;
    bool found;
};

// Expected: bool(re.search(r"\bv\d+\.\d+\.\d+", text)).
const VersionCase kVersionCases[] = {
    {"plain", "v2.3.117", true},
    {"inside a banner", "zelvo fw v1.0.0 build 7\r", true},
    {"upper-case V", "V2.3.117", false},
    {"two numbers only", "v2.3", false},
    {"glued to a letter", "fwv1.2.3", false},
    {"after punctuation", "(v1.2.3)", true},
    {"second v counts", "vx v1.2.3", true},
    {"extra parts allowed", "v1.2.3.4", true},
    {"missing middle digits", "v1..3", false},
    {"underscore is a word char", "_v1.2.3", false},
    {"empty", "", false},
};

class VersionTable : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionTable, MatchesInterpreter) {
    const VersionCase &c = GetParam();
    EXPECT_EQ(has_version(c.text), c.found) << c.note;
}

INSTANTIATE_TEST_SUITE_P(Cases, VersionTable, ::testing::ValuesIn(kVersionCases),
                         zelvo::test::case_name<::testing::TestParamInfo<VersionCase>>);

}  // namespace
