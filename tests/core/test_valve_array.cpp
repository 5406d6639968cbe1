/*
 * Checks the text of the G31 command built from a list of valve letter and open-flag pairs, and
 * the range accepted as a valve number. Letters are written in the order given, each followed by 1
 * or 0, so the command does not depend on the eight standard letters.
 */
#include <gtest/gtest.h>

#include <vector>

#include "case_name.hpp"
#include "zelvo/valve_array.hpp"

using namespace zelvo::core;

namespace {

struct SetCase {
    const char *note;
    // Each pair becomes one space-separated word in the same position, so the order of this list
    // is the order of the command.
    std::vector<ValveFlag> valves;
    const char *command;
};

const std::vector<ValveFlag> kAll = {{"X", true}, {"Y", true}, {"Z", true}, {"A", true},
                                     {"B", true}, {"C", true}, {"D", true}, {"E", true}};

// An empty list still yields the space after G31, so the prefix is written with its separator
// whatever the list holds.
const SetCase kSets[] = {
    {"valves 1 and 3",
     {{"X", true}, {"Y", false}, {"Z", true}, {"A", false},
      {"B", false}, {"C", false}, {"D", false}, {"E", false}},
     "G31 X1 Y0 Z1 A0 B0 C0 D0 E0"},
    {"all eight", kAll, "G31 X1 Y1 Z1 A1 B1 C1 D1 E1"},
    {"none",
     {{"X", false}, {"Y", false}, {"Z", false}, {"A", false},
      {"B", false}, {"C", false}, {"D", false}, {"E", false}},
     "G31 X0 Y0 Z0 A0 B0 C0 D0 E0"},
    {"letters as given", {{"Q", true}, {"R", false}}, "G31 Q1 R0"},
    {"no letters keeps the blank", {}, "G31 "},
};

class ValveSetCommand : public ::testing::TestWithParam<SetCase> {};

TEST_P(ValveSetCommand, Text) {
    const SetCase &c = GetParam();
    EXPECT_EQ(valve_set_command(c.valves), c.command);
}

INSTANTIATE_TEST_SUITE_P(Cases, ValveSetCommand, ::testing::ValuesIn(kSets),
                         zelvo::test::case_name<::testing::TestParamInfo<SetCase>>);

TEST(ValveNumbers, OneToEightInclusive) {
    EXPECT_FALSE(is_valve_number(0));
    EXPECT_TRUE(is_valve_number(1));
    EXPECT_TRUE(is_valve_number(8));
    EXPECT_FALSE(is_valve_number(9));
    EXPECT_FALSE(is_valve_number(-1));
}

}  // namespace
