/*
 * Checks LineCutter and the ASCII filter that feeds it. Bytes at or above 0x80 are removed, and
 * lines end only at '\n', with any '\r' kept. Empty lines are skipped, the unfinished tail stays
 * pending, and a line longer than kMaxPending is dropped whole and counted once.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.hpp"
#include "zelvo/lines.hpp"

using namespace zelvo::core;

namespace {

// The bytes of each read, in order; what the cutter must have queued and left pending after
// all of them. Every case runs three ways: read by read, all reads joined into one, and one
// byte at a time; the lines must not depend on how the bytes were split.
struct StreamCase {
    const char *note;
    std::vector<std::string> reads;
    std::vector<std::string> lines;
    std::string pending;
};

// Exactly kMaxPending bytes: a line this long is kept, but one byte more and it is dropped.
const std::string kLong(LineCutter::kMaxPending, 'x');

const StreamCase kStreamCases[] = {
    {"ok_with_crlf_in_one_read", {"I3 OK\r\n"}, {"I3 OK\r"}, ""},
    {"line_split_across_reads", {"I3 DO", "NE\r\n"}, {"I3 DONE\r"}, ""},
    {"tail_stays_pending", {"a\nb\nc"}, {"a", "b"}, "c"},
    {"empty_lines_skipped", {"\n\n"}, {}, ""},
    {"lone_cr_is_a_line", {"\r\n"}, {"\r"}, ""},
    {"non_ascii_bytes_dropped", {"I3 OK\x80\xff\r\n"}, {"I3 OK\r"}, ""},
    {"non_ascii_between_reads", {"I1 D\xc3", "\xa9ONE\n"}, {"I1 DONE"}, ""},
    {"only_non_ascii_line_is_empty", {"\xfe\xfe\nI2 OK\n"}, {"I2 OK"}, ""},
    {"cr_alone_does_not_end_a_line", {"I1 OK\rI2 OK\r\n"}, {"I1 OK\rI2 OK\r"}, ""},
    {"nul_and_controls_are_text", {std::string("I1 \0\x1b\n", 6)}, {std::string("I1 \0\x1b", 5)}, ""},
    {"line_at_the_bound_is_kept", {kLong, "\nI1 OK\n"}, {kLong, "I1 OK"}, ""},
    {"line_past_the_bound_is_dropped_whole", {kLong, "y", "zz\nI1 OK\n"}, {"I1 OK"}, ""},
    {"text_after_a_dropped_line_is_pending", {kLong + "yy\nI1 O"}, {}, "I1 O"},
    {"dropped_line_without_end_leaves_nothing", {kLong + kLong}, {}, ""},
};

std::vector<std::vector<std::string>> splits(const StreamCase &c) {
    std::string all;
    for (const auto &r : c.reads) all += r;
    std::vector<std::string> per_byte;
    for (char ch : all) per_byte.emplace_back(1, ch);
    return {c.reads, {all}, per_byte};
}

class Stream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(Stream, SameLinesForEverySplit) {
    const StreamCase &c = GetParam();
    const char *how[] = {"read by read", "whole", "byte by byte"};
    int i = 0;
    for (const auto &reads : splits(c)) {
        // A new cutter for each split, so no pending text carries from one run into the next.
        LineCutter cutter;
        std::vector<std::string> lines;
        for (const auto &r : reads) {
            std::string text;
            // Filtering each read before cutting removes high bytes even when they are split
            // across reads, so "I1 D" plus its high byte, then a high byte plus "ONE", still gives
            // "I1 DONE".
            append_ascii(text, r);
            for (auto &l : cutter.feed(text)) lines.push_back(std::move(l));
        }
        EXPECT_EQ(lines, c.lines) << how[i];
        EXPECT_EQ(cutter.pending(), c.pending) << how[i];
        ++i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Stream, ::testing::ValuesIn(kStreamCases),
                         zelvo::test::case_name<::testing::TestParamInfo<StreamCase>>);

TEST(LineCutter, CountsEachDroppedLineOnce) {
    LineCutter cutter;
    cutter.feed(kLong);
    EXPECT_EQ(cutter.overflows(), 0u);
    // The first kLong fills the bound exactly. The next feed pushes the same line over it, and the
    // two after that add no further count.
    for (int i = 0; i < 3; ++i) cutter.feed(kLong);  // one line, three times too long
    EXPECT_EQ(cutter.overflows(), 1u);
    // The first newline ends the dropped line without emitting it, and the line after it comes out
    // normally.
    EXPECT_EQ(cutter.feed("\nI1 OK\n"), std::vector<std::string>{"I1 OK"});
    // One byte past the bound with no newline: the line is counted and nothing is left pending.
    cutter.feed(kLong + "!");
    EXPECT_EQ(cutter.overflows(), 2u);
    EXPECT_TRUE(cutter.pending().empty());
}

TEST(DropNonAscii, KeepsEveryByteBelow0x80) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    std::string kept = drop_non_ascii(all);
    // Every byte from 0 to 127, NUL included, survives in order, and all 128 others are removed.
    ASSERT_EQ(kept.size(), 128u);
    for (int b = 0; b < 128; ++b) EXPECT_EQ(static_cast<unsigned char>(kept[b]), b);
}

}  // namespace
