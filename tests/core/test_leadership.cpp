/*
 * Checks leadership_fault, which turns a refusal's reply text and code into advice when the
 * refusal concerns which unit leads the chain, and returns nothing otherwise. The code is looked
 * up first in a table, compared without regard to letter case but otherwise exactly. Only when it
 * matches no entry are the reply's phrases searched, case-sensitively and as substrings. Either
 * way the result is leadership_advice applied to the chosen reason.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "case_name.hpp"
#include "zelvo/leadership.hpp"

using namespace zelvo::core;

namespace {

// Reasons expected for codes 0x10a, 0x10c and 0x10d; kProse is the single reason given for any
// phrase match.
constexpr const char *k10a = "a command for the LEADER arrived on a FOLLOWER's USB port";
constexpr const char *k10c = "this unit already holds a FOLLOWER address";
constexpr const char *k10d =
    "this unit has a live upstream neighbour, so it is not the head of the chain";
constexpr const char *kProse = "this unit is not the LEADER";

struct FaultCase {
    const char *note;
    std::string reply;
    std::string code;  // empty: no code
    const char *reason;  // nullptr: not a leadership refusal
};

const FaultCase kFaultCases[] = {
    {"code alone, empty reply", "", "0x10a", k10a},
    {"code with upper digits", "BAD 0x10A", "0x10A", k10a},
    {"code with upper prefix and digits", "", "0X10A", k10a},
    {"last code", "", "0x10d", k10d},
    {"prose without code", "I2 BAD not the LEADER", "", kProse},
    {"prose with another code", "Unauthorized USB connection", "0x101", kProse},
    {"third phrase", "x already assigned a FOLLOWER role y", "", kProse},
    {"fourth phrase", "upstream neighbor on its IN port", "", kProse},
    {"code beats prose", "not the LEADER", "0x10c", k10c},
    {"prose is case-sensitive", "NOT THE LEADER", "", nullptr},
    {"fourth phrase spelled neighbour", "upstream neighbour on its IN port", "", nullptr},
    {"code only through code", "BAD 0x10A", "", nullptr},
    {"code not stripped", "", " 0x10a", nullptr},
    {"code not shortened", "", "0x10a0", nullptr},
    {"neighbouring code", "BAD 0x10e", "0x10e", nullptr},
    {"nothing", "", "", nullptr},
};

class LeadershipTable : public ::testing::TestWithParam<FaultCase> {};

TEST_P(LeadershipTable, ReasonAndAdvice) {
    const FaultCase &c = GetParam();
    std::optional<std::string> fault = leadership_fault(c.reply, c.code);
    if (!c.reason) {
        EXPECT_EQ(fault, std::nullopt) << c.note;
        return;
    }
    ASSERT_TRUE(fault.has_value()) << c.note;
    // Comparing with leadership_advice rather than spelled-out text keeps this table about which
    // reason is chosen; the wording itself is pinned once in the next test.
    EXPECT_EQ(*fault, leadership_advice(c.reason)) << c.note;
}

INSTANTIATE_TEST_SUITE_P(Cases, LeadershipTable, ::testing::ValuesIn(kFaultCases),
                         zelvo::test::case_name<::testing::TestParamInfo<FaultCase>>);

TEST(LeadershipAdvice, ReasonThenEmDashThenRemedy) {
    EXPECT_EQ(leadership_advice(k10d),
              std::string(k10d) +
                  " \xe2\x80\x94 move the USB cable to the FIRST instrument in the chain (the "
                  "LEADER) and reconnect. Leadership is not reassignable over the wire: it moves "
                  "only by re-cabling and connecting USB to the intended head.");
}

TEST(LeadershipTables, CodesAreLowerCaseAndInOrder) {
    const char *codes[] = {"0x10a", "0x10b", "0x10c", "0x10d"};
    // The stored codes are lowercase and ascending, and "not the LEADER" is the first prose entry.
    for (size_t i = 0; i < kLeadershipCodes.size(); ++i)
        EXPECT_EQ(kLeadershipCodes[i].code, codes[i]);
    EXPECT_EQ(kLeadershipProse.front(), "not the LEADER");
}

}  // namespace
