/*
 * Checks that a reply line from a group of instruments is split into a numeric address and reply
 * text, and then routed to a zero-based instrument index with a flag and a value. The table runs
 * split_address and route_line on the same line, so the address the splitter reports and the index
 * the router gives must agree. Lines with no readable prefix, an address of 0, or an address
 * beyond the group size give no route. Two plain tests cover an empty group and the attribute name
 * of each flag.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "case_name.hpp"
#include "zelvo/routing.hpp"

using namespace zelvo::core;

namespace {

// One reply line as the read queue holds it, routed in a group of 12 instruments. A dropped
// line has no flag (address 0 when it has no prefix). CR is a trailing carriage return.
struct RouteCase {
    const char *note;
    std::string line;
    // Address split_address must report even when route_line drops the line: beyond_group reads 13
    // but still routes nowhere.
    unsigned address;
    // Empty when route_line must return nothing; otherwise the flag the routed line carries.
    std::optional<Flag> flag;
    // Most flags keep the reply with its trailing CR. Every done row gives the bare word DONE, and
    // notok rows lose the CR and surrounding separators.
    std::string value;
};

// Addresses 1 to 12 route, so I13 and I999 are read but dropped.
constexpr std::size_t kGroup = 12;

// Rows pin the flag priority: notok over done, done over ok, ok over position. Position needs both
// POS and $$$. OK, BAD and M102 count only as whole upper-case words, with underscore and digits
// joining a word, while DONE is found even inside UNDONE.
const RouteCase kRouteCases[] = {
    {"ok", "I3 OK\r", 3, Flag::ok, "OK\r"},
    {"bad_with_code", "I2 BAD 0x210\r", 2, Flag::ok, "BAD 0x210\r"},
    {"done_is_literal", "I1 DONE\r", 1, Flag::done, "DONE"},
    {"position", "I1 POS X:123 $$$\r", 1, Flag::position, "POS X:123 $$$\r"},
    {"data", "I12 V2.3 build 117\r", 12, Flag::other, "V2.3 build 117\r"},
    {"notok_stripped", "I4 NOTOK\r", 4, Flag::notok, "NOTOK"},
    {"m102_word", "I4 ERR M102\r", 4, Flag::notok, "ERR M102"},
    {"m102_inside_longer_token", "I4 M1020\r", 4, Flag::other, "M1020\r"},
    {"m102_after_underscore", "I4 X_M102\r", 4, Flag::other, "X_M102\r"},
    {"done_beats_ok", "I1 OK DONE\r", 1, Flag::done, "DONE"},
    {"notok_beats_done", "I1 NOTOK DONE\r", 1, Flag::notok, "NOTOK DONE"},
    {"done_as_substring", "I2 UNDONE\r", 2, Flag::done, "DONE"},
    {"ok_beats_position", "I1 POS 12 OK $$$\r", 1, Flag::ok, "POS 12 OK $$$\r"},
    {"position_needs_dollars", "I1 POS 12\r", 1, Flag::other, "POS 12\r"},
    {"dollars_need_pos", "I1 X $$$\r", 1, Flag::other, "X $$$\r"},
    {"okay_is_not_ok", "I1 OKAY\r", 1, Flag::other, "OKAY\r"},
    {"lower_case_ok", "I1 ok\r", 1, Flag::other, "ok\r"},
    {"ok_colon", "I1 OK:\r", 1, Flag::ok, "OK:\r"},
    {"ok_underscore", "I1 OK_1\r", 1, Flag::other, "OK_1\r"},
    {"bad_glued_to_code", "I1 BAD0x210\r", 1, Flag::other, "BAD0x210\r"},
    {"leading_zeros", "I007 OK\r", 7, Flag::ok, "OK\r"},
    {"tab_after_address", "I3\tOK\r", 3, Flag::ok, "OK\r"},
    {"two_blanks_keep_one", "I3  OK\r", 3, Flag::ok, " OK\r"},
    {"cr_after_address", "I3\r", 3, Flag::other, ""},
    {"separator_after_address", "I3\x1fOK", 3, Flag::ok, "OK"},
    {"notok_strips_separators", "I3 \x1c NOTOK \x0b", 3, Flag::notok, "NOTOK"},
    {"escape_is_not_space", "I3\x1bOK\r", 0, std::nullopt, ""},
    {"roll_call_answer", "I0 1 2 3\r", 0, std::nullopt, ""},
    {"beyond_group", "I13 OK\r", 13, std::nullopt, ""},
    {"max_address_beyond_group", "I999 OK\r", 999, std::nullopt, ""},
    {"four_digits", "I1234 OK\r", 0, std::nullopt, ""},
    {"no_space_after_digits", "I3OK\r", 0, std::nullopt, ""},
    {"lower_case_i", "i3 OK\r", 0, std::nullopt, ""},
    {"leading_blank", " I3 OK\r", 0, std::nullopt, ""},
    {"no_digits", "I OK\r", 0, std::nullopt, ""},
    {"banner", "READY\r", 0, std::nullopt, ""},
    {"prefix_at_end_of_line", "I3", 0, std::nullopt, ""},
};

class Routing : public ::testing::TestWithParam<RouteCase> {};

TEST_P(Routing, AddressFlagAndValue) {
    const RouteCase &c = GetParam();
    AddressedLine a = split_address(c.line);
    EXPECT_EQ(a.address, c.address);
    // An address of 0 from a line not starting with I0 means no prefix was read, so the reply must
    // be the whole line untouched; roll_call_answer is excluded because its line does start with a
    // prefix.
    if (a.address == 0 && c.line.rfind("I0", 0) != 0) {
        EXPECT_EQ(a.reply, c.line) << "no prefix: the whole line is the reply";
    }
    std::optional<Route> r = route_line(c.line, kGroup);
    // ASSERT rather than EXPECT so a missing route ends the case before r is dereferenced below.
    ASSERT_EQ(r.has_value(), c.flag.has_value());
    if (!r) return;
    // Address 12 lands at index 11, the last slot of a 12-instrument group.
    EXPECT_EQ(r->index, c.address - 1);
    EXPECT_EQ(r->flag, *c.flag);
    EXPECT_EQ(r->value, c.value);
}

INSTANTIATE_TEST_SUITE_P(Cases, Routing, ::testing::ValuesIn(kRouteCases),
                         zelvo::test::case_name<::testing::TestParamInfo<RouteCase>>);

// With a group of 0 no index is valid, so even a well-formed I1 line is dropped.
TEST(Routing, EmptyGroupDropsEverything) {
    EXPECT_FALSE(route_line("I1 OK\r", 0).has_value());
}

TEST(Routing, FlagAttributeNames) {
    EXPECT_EQ(flag_attribute(Flag::notok), "flag_NOTOK");
    EXPECT_EQ(flag_attribute(Flag::done), "flag_DONE");
    EXPECT_EQ(flag_attribute(Flag::ok), "flag_OK");
    EXPECT_EQ(flag_attribute(Flag::position), "flag_POSITION");
    EXPECT_EQ(flag_attribute(Flag::other), "flag_OTHER");
}

}  // namespace
