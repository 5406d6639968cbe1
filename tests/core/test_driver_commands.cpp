/*
 * Pins the exact command texts built for motor axes, single-axis pumps and channel setpoints, and
 * the syringe model chosen by stroke volume. Axis letters are joined with spaces. Stop and resume
 * put a 0 after the last letter; reset and the position query do not. Setpoint values are printed
 * as Python prints a float, and the syringe cases check the type code, model name and homing speed
 * together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "case_name.hpp"
#include "zelvo/driver_commands.hpp"
#include "zelvo/syringe.hpp"

using namespace zelvo::core;

namespace {

struct AxesCase {
    const char *note;
    // Axis letters, joined in the order given and used exactly as given.
    std::vector<std::string_view> axes;
    const char *stop;
    const char *reset;
    const char *resume;
    const char *query;
};

// The 0 of the stop and resume commands follows the last axis letter only.
const AxesCase kAxesCases[] = {
    {"single axis", {"X"}, "G3 X0", "G4 X", "G5 X0", "M300 X"},
    {"gantry pair", {"X", "Y"}, "G3 X Y0", "G4 X Y", "G5 X Y0", "M300 X Y"},
    {"letters taken as given", {"Z"}, "G3 Z0", "G4 Z", "G5 Z0", "M300 Z"},
    {"other letter pair", {"A", "B"}, "G3 A B0", "G4 A B", "G5 A B0", "M300 A B"},
};

class AxesCommands : public ::testing::TestWithParam<AxesCase> {};

TEST_P(AxesCommands, StopResetResumeQuery) {
    const AxesCase &c = GetParam();
    EXPECT_EQ(stop_command(c.axes), c.stop) << c.note;
    EXPECT_EQ(reset_command(c.axes), c.reset) << c.note;
    EXPECT_EQ(resume_command(c.axes), c.resume) << c.note;
    EXPECT_EQ(position_query(c.axes), c.query) << c.note;
}

INSTANTIATE_TEST_SUITE_P(Cases, AxesCommands, ::testing::ValuesIn(kAxesCases),
                         zelvo::test::case_name<::testing::TestParamInfo<AxesCase>>);

struct SingleAxisCase {
    const char *note;
    // Overload for one axis; its text is used verbatim, as the resume and query outputs show.
    std::string_view axis;
    const char *resume;
    const char *query;
};

// A single-axis motor (the syringe and peristaltic pumps) names its axis by its "{}" text.
const SingleAxisCase kSingleAxisCases[] = {
    {"usual axis", "X", "G5 X0", "M300 X"},
    {"other letter", "A", "G5 A0", "M300 A"},
};

class SingleAxisCommands : public ::testing::TestWithParam<SingleAxisCase> {};

TEST_P(SingleAxisCommands, ResumeQuery) {
    const SingleAxisCase &c = GetParam();
    EXPECT_EQ(resume_command(c.axis), c.resume) << c.note;
    EXPECT_EQ(position_query(c.axis), c.query) << c.note;
}

INSTANTIATE_TEST_SUITE_P(Cases, SingleAxisCommands, ::testing::ValuesIn(kSingleAxisCases),
                         zelvo::test::case_name<::testing::TestParamInfo<SingleAxisCase>>);

struct SetpointCase {
    const char *note;
    // Channel number given as text and placed right after C.
    const char *channel;
    double value;
    const char *command;
};

// Values are written as the interpreter prints a float.
const SetpointCase kSetpointCases[] = {
    {"zero keeps .0", "1", 0.0, "G0 C1 X0.0"},
    {"negative zero keeps its sign", "2", -0.0, "G0 C2 X-0.0"},
    {"fraction", "1", 0.25, "G0 C1 X0.25"},
    {"integral value", "2", 2.0, "G0 C2 X2.0"},
    {"tiny value in exponent form", "1", 1e-05, "G0 C1 X1e-05"},
    {"not a number", "1", std::numeric_limits<double>::quiet_NaN(), "G0 C1 Xnan"},
};

class SetpointCommand : public ::testing::TestWithParam<SetpointCase> {};

TEST_P(SetpointCommand, Text) {
    const SetpointCase &c = GetParam();
    EXPECT_EQ(setpoint_command(c.channel, c.value), c.command) << c.note;
}

// No name generator is given, so the instances are numbered and the note appears only in failure
// output.
INSTANTIATE_TEST_SUITE_P(Cases, SetpointCommand, ::testing::ValuesIn(kSetpointCases));

struct SyringeCase {
    const char *note;
    double volume;
    int type_code;
    const char *name;
    // Every case expects volume * 60 / 5, so 250 gives 3000. The near-100 case expects exactly
    // 100.0000001 * 60.0 / 5.0, which pins that order of operations.
    double homing_speed;
};

// Exact equality picks the model; anything else is the 1 mL pump with its own stroke.
const SyringeCase kSyringeCases[] = {
    {"100 uL", 100.0, 16, "Zelvo Piston 100 \xC2\xB5L", 1200.0},
    {"5 mL", 5000.0, 12, "Zelvo Piston 5 mL", 60000.0},
    {"1 mL default", 1000.0, 4, "Zelvo Piston 1 mL", 12000.0},
    {"near 100 is not 100", 100.0000001, 4, "Zelvo Piston 1 mL", 100.0000001 * 60.0 / 5.0},
    {"unusual stroke", 250.0, 4, "Zelvo Piston 1 mL", 3000.0},
    {"zero stroke", 0.0, 4, "Zelvo Piston 1 mL", 0.0},
};

class SyringeModels : public ::testing::TestWithParam<SyringeCase> {};

TEST_P(SyringeModels, ByVolume) {
    const SyringeCase &c = GetParam();
    SyringeModel m = syringe_model(c.volume);
    EXPECT_EQ(m.type_code, c.type_code) << c.note;
    // EXPECT_STREQ compares the characters, since name is a C string.
    EXPECT_STREQ(m.name, c.name) << c.note;
    EXPECT_EQ(syringe_homing_speed(c.volume), c.homing_speed) << c.note;
}

INSTANTIATE_TEST_SUITE_P(Cases, SyringeModels, ::testing::ValuesIn(kSyringeCases));

TEST(SyringeModels, NanVolumeIsTheOneMillilitrePump) {
    // NaN compares equal to nothing, so it can match neither model volume and takes code 4.
    EXPECT_EQ(syringe_model(std::nan("")).type_code, 4);
}

TEST(SyringeModels, EveryModelHasACeiling) {
    // The three volumes that select each model in turn: codes 16, 12 and 4.
    for (double volume : {100.0, 5000.0, 1000.0}) {
        int code = syringe_model(volume).type_code;
        bool found = false;
        // found accumulates over every ceiling entry, so a code listed more than once still
        // passes.
        for (const SyringeCeiling &c : syringe_speed_ceilings()) found |= c.type_code == code;
        EXPECT_TRUE(found) << code;
    }
}

}  // namespace
