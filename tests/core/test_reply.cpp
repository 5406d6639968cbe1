/*
 * Checks how device replies are classified. refusal_code pulls the hexadecimal code after BAD and
 * lower-cases it. Four predicates flag refusals, acknowledgements, completions and position
 * reports. Each row lists which of them fire for one reply, including replies that trip more than
 * one.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "case_name.hpp"
#include "zelvo/reply.hpp"

using namespace zelvo::core;

namespace {

// code is nullopt when BAD is not followed by white space and 0x with at least one hex digit.
struct CodeCase {
    const char *note;
    std::string reply;
    std::optional<std::string> code;
};

// Expected: re.search(r"BAD\s+(0[xX][0-9a-fA-F]+)", reply), group 1 lower-cased.
const CodeCase kCodeCases[] = {
    {"code in upper case", "BAD 0x10A", "0x10a"},
    {"tab and upper prefix", "BAD\t0XFF", "0xff"},
    {"inside a longer line", "I2 BAD 0x210 extra", "0x210"},
    {"digits stop at a non-hex letter", "BAD 0x1G", "0x1"},
    {"first code counts", "BAD 0x1 BAD 0x2", "0x1"},
    {"trailing carriage return", "BAD 0x2A1\r", "0x2a1"},
    {"several blanks", "BAD \t \x0b 0x7", "0x7"},
    {"information separator is white space", "BAD\x1c" "0x7", "0x7"},
    {"no word boundary needed", "XBAD 0x3", "0x3"},
    {"later BAD after a bare one", "BAD BAD 0x4", "0x4"},
    {"leading zeros kept", "BAD 0x0101", "0x0101"},
    {"bare", "BAD", std::nullopt},
    {"bare with carriage return", "BAD\r", std::nullopt},
    {"no 0x", "BAD 12", std::nullopt},
    {"0x without digits", "BAD 0x", std::nullopt},
    {"0x then non-hex", "BAD 0xg", std::nullopt},
    {"glued", "BAD0x210", std::nullopt},
    {"lower-case bad", "bad 0x10a", std::nullopt},
    {"escape is not white space", "BAD\x1b" "0x1", std::nullopt},
    {"empty", "", std::nullopt},
};

class RefusalCodeTable : public ::testing::TestWithParam<CodeCase> {};

// Literals are split after an escape such as \x1c because a hex escape would otherwise absorb the
// following 0. As in Python's \s, the separator \x1c and vertical tab count as white space, while
// escape \x1b does not.
TEST_P(RefusalCodeTable, MatchesInterpreter) {
    const CodeCase &c = GetParam();
    EXPECT_EQ(refusal_code(c.reply), c.code) << c.note;
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusalCodeTable, ::testing::ValuesIn(kCodeCases),
                         zelvo::test::case_name<::testing::TestParamInfo<CodeCase>>);

// The expected results of the four predicates, in the order the test calls them.
struct KindCase {
    const char *note;
    std::string reply;
    bool refusal, ack, completion, position;
};

const KindCase kKindCases[] = {
    {"acknowledgement", "OK\r", false, true, false, false},
    {"OK inside a word", "OKAY", false, false, false, false},
    {"both words", "OK BAD 0x101", true, true, false, false},
    {"refusal", "BAD 0x2A1\r", true, false, false, false},
    {"BAD glued to code is no word", "BAD0x1", false, false, false, false},
    {"completion", "DONE\r", false, false, true, false},
    {"completion is a substring test", "UNDONE", false, false, true, false},
    {"position either order", "$$$ 12.5 POS", false, false, false, true},
    {"position without terminator", "POS 12.5", false, false, false, false},
    {"lower case is nothing", "ok done pos $$$", false, false, false, false},
};

class ReplyKindTable : public ::testing::TestWithParam<KindCase> {};

// OK and BAD count only as whole words, so OKAY and BAD0x1 give nothing. DONE is a plain
// substring, so UNDONE counts. A position report needs both POS and $$$, in either order. All four
// are case-sensitive.
TEST_P(ReplyKindTable, ClassifiesWords) {
    const KindCase &c = GetParam();
    EXPECT_EQ(is_refusal(c.reply), c.refusal) << c.note;
    EXPECT_EQ(is_acknowledgement(c.reply), c.ack) << c.note;
    EXPECT_EQ(is_completion(c.reply), c.completion) << c.note;
    EXPECT_EQ(is_position_report(c.reply), c.position) << c.note;
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplyKindTable, ::testing::ValuesIn(kKindCases),
                         zelvo::test::case_name<::testing::TestParamInfo<KindCase>>);

}  // namespace
