/*
 * Tests whole-word search and whitespace stripping over reply text, with the expected results
 * taken from Python's regex word boundary and str.strip. A word matches only where the characters
 * on both sides are absent or are not letters, digits or underscore, and matching is
 * case-sensitive.
 */
#include <gtest/gtest.h>

#include <string>

#include "case_name.hpp"
#include "zelvo/words.hpp"

using namespace zelvo::core;

namespace {

struct WordCase {
    const char *note;
    std::string text;
    const char *word;
    bool found;
};

// Expectations are re.search(r"\bWORD\b", text) as the interpreter answers it.
const WordCase kWordCases[] = {
    {"plain", "OK", "OK", true},
    {"after address", "I1 OK\r", "OK", true},
    {"prefix of longer word", "OKAY", "OK", false},
    {"suffix of longer word", "NOTOK", "OK", false},
    {"underscore is a word char", "I1_OK", "OK", false},
    {"digit is a word char", "OK1", "OK", false},
    {"punctuation bounds", "(OK)", "OK", true},
    {"second occurrence counts", "OKAY OK", "OK", true},
    {"case-sensitive", "ok", "OK", false},
    {"BAD with code", "BAD 0x210", "BAD", true},
    {"BAD glued to code", "BAD0x210", "BAD", false},
    {"info separator bounds", "x\x1f" "BAD", "BAD", true},
    {"empty text", "", "OK", false},
};

class WordTable : public ::testing::TestWithParam<WordCase> {};

TEST_P(WordTable, MatchesPythonWordBoundary) {
    const WordCase &c = GetParam();
    // The note is printed on failure so that the failing row of the table can be identified.
    EXPECT_EQ(contains_word(c.text, c.word), c.found) << c.note;
}

INSTANTIATE_TEST_SUITE_P(Cases, WordTable, ::testing::ValuesIn(kWordCases),
                         zelvo::test::case_name<::testing::TestParamInfo<WordCase>>);

// The separators 0x1c and 0x1f are stripped as white space, as Python's str.strip does, while ESC
// is kept, and text made only of white space strips to empty.
TEST(PyStrip, StripsPythonWhitespaceOnly) {
    EXPECT_EQ(py_strip(" \t BAD 0x1\r\n"), "BAD 0x1");
    EXPECT_EQ(py_strip("\x1c" "x" "\x1f"), "x");
    EXPECT_EQ(py_strip("\x1b" "x"), "\x1b" "x");  // ESC is not white space
    EXPECT_EQ(py_strip(" \r\n"), "");
}

}  // namespace
