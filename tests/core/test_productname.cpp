/*
 * Table-driven checks of match_ascii_name, which turns a product name into an optional DriverCall,
 * and of match_name_text, which receives the name already split into pieces. Each NameCase row
 * runs twice, once as written and once upper-cased, so every expectation must hold regardless of
 * letter case. Rows are grouped by rule, and many pair a name that hits two rules with the one
 * that must win, which fixes the order the rules are tried in. For Plungerdrive the DriverCall
 * also carries a number tied to the named size: 5 mL gives 5000.0, 100 uL gives 100.0, and no
 * recognised size gives 1000.0.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "case_name.hpp"
#include "zelvo/productname.hpp"

using namespace zelvo::core;
using enum DriverClass;

namespace {

// expected is nullopt when no rule applies to the name.
struct NameCase {
    const char *note;
    std::string name;
    std::optional<DriverCall> expected;
};

// Lets no-match rows write a bare value in the braced table, alongside the DriverCall rows.
constexpr std::nullopt_t kNone = std::nullopt;

// One row per rule branch and per trap of the rule order; expectations follow the rules as the
// product documentation states them.
const NameCase kNameCases[] = {
    // selector valves
    {"rotary val xl is the 0.052 valve", "Rotary Val XL", DriverCall{Portwheel052}},
    {"multi val 0.096", "multi val 0.096", DriverCall{Portwheel096}},
    {"0.096 is tested before 0.052", "rotary valve 0.052 0.096", DriverCall{Portwheel096}},
    {"0.052 by number", "multi-port valve 0.052", DriverCall{Portwheel052}},
    {"plain rotary val", "rotary val", DriverCall{Portwheel032}},
    {"rotary beats solenoid", "rotary sol val", DriverCall{Portwheel032}},
    {"multi without val is no valve", "multi", kNone},
    // xl
    {"product name of the XL pump", "Zelvo Peri XL", DriverCall{RollerdriveXL}},
    {"pump xl", "pump XL", DriverCall{RollerdriveXL}},
    {"pump xl beats piston", "syringe pump XL", DriverCall{RollerdriveXL}},
    {"solenoid xl", "sol val xl", DriverCall{SolValXL}},
    {"xl alone falls through to nothing", "XL", kNone},
    {"gantry xl falls through", "Gantry XL", DriverCall{Gantry}},
    {"piston xl falls through", "piston XL", DriverCall{Plungerdrive, 1000.0}},
    {"mfc xl falls through", "MFC XL", DriverCall{Gasreg}},
    // peristaltic
    {"peri s", "Peri S", DriverCall{PeriS}},
    {"peri t", "Peri T", DriverCall{PeriT}},
    {"product name of the 6-roller", "Zelvo Peri T 6-roller", DriverCall{PeriT}},
    {"3-roller", "Peri T 3-roller", DriverCall{PeriT3Roller}},
    {"3 roller with a blank", "peri t 3 roller", DriverCall{PeriT3Roller}},
    {"3-roller needs the token t", "Peri 3-roller", DriverCall{PeriS}},
    {"peri-t is one token", "Peri-T", DriverCall{PeriS}},
    {"token t between tabs", "peri\tt\n", DriverCall{PeriT}},
    {"token t after trailing blanks", "  peri   t  ", DriverCall{PeriT}},
    {"peri p", "Peri P", DriverCall{PeriP}},
    {"t is tested before p", "peri p t", DriverCall{PeriT}},
    {"peristaltic", "peristaltic", DriverCall{PeriS}},
    {"peri beats mfc", "Peri MFC", DriverCall{PeriS}},
    {"peri beats solenoid", "peri sol val", DriverCall{PeriS}},
    // solenoid
    {"product name of the array", "Zelvo Sol Val", DriverCall{SolVal}},
    {"solenoid valve", "solenoid valve", DriverCall{SolVal}},
    {"solenoid alone", "solenoid", kNone},
    // syringe
    {"piston 5 mL", "piston 5 mL", DriverCall{Plungerdrive, 5000.0}},
    {"100 uL with blank before the unit", "Piston 100 uL", DriverCall{Plungerdrive, 100.0}},
    {"100uL glued", "Piston 100uL", DriverCall{Plungerdrive, 100.0}},
    {"100-ul is not a size token", "piston 100-ul", DriverCall{Plungerdrive, 1000.0}},
    {"50 holds a 5", "piston 50 ul", DriverCall{Plungerdrive, 5000.0}},
    {"0.5 holds a 5", "piston 0.5 mL", DriverCall{Plungerdrive, 5000.0}},
    {"25 holds a 5", "piston 25", DriverCall{Plungerdrive, 5000.0}},
    {"100 beats the 5 test", "piston 100 ul 5", DriverCall{Plungerdrive, 100.0}},
    {"1000 is not 100", "piston 1000 ul", DriverCall{Plungerdrive, 1000.0}},
    {"plain piston", "piston", DriverCall{Plungerdrive, 1000.0}},
    {"each ul becomes a blank", "piston ul100ul", DriverCall{Plungerdrive, 100.0}},
    // stages, process board, gas board
    {"gantry", "Gantry", DriverCall{Gantry}},
    {"z stage", "Z-axis stage", DriverCall{Liftrail}},
    {"z anywhere", "zelvo stage", DriverCall{Liftrail}},
    {"xy stage has no z", "XY stage", kNone},
    {"process", "process", DriverCall{Process}},
    {"process board", "Zelvo Process (pH / sensor)", DriverCall{Process}},
    {"mfc", "Zelvo MFC", DriverCall{Gasreg}},
    {"mass flow", "mass flow controller", DriverCall{Gasreg}},
    {"mass-flow needs the blank", "mass-flow", kNone},
    {"gasreg module name", "GASREG", DriverCall{Gasreg}},
    // nothing
    {"empty", "", kNone},
    {"only blanks", " \t ", kNone},
    {"digits only", "1.0", kNone},
};

class NameTable : public ::testing::TestWithParam<NameCase> {};

// The rows fix several rules. Selector valves need "val" and are tried first. XL selects a driver
// only together with pump, peri or sol, and otherwise falls through to the later rules. Peri T
// needs t as a separate token, and 3-roller needs that token too. For pistons, a standalone 100
// token (after each ul becomes a blank) wins; otherwise any '5' character gives 5000.0. So "piston
// 50 ul" and "piston 0.5 mL" both give 5000.0, while "piston 1000 ul" falls to 1000.0.
TEST_P(NameTable, PicksTheDriverOfTheFirstMatchingRule) {
    const NameCase &c = GetParam();
    // The row's note and exact name go into the failure message, because several rows differ only
    // in a blank or a dash.
    EXPECT_EQ(match_ascii_name(c.name), c.expected) << c.note << ": \"" << c.name << '"';
}

TEST_P(NameTable, IgnoresCase) {
    const NameCase &c = GetParam();
    std::string upper = c.name;
    // toupper gets the byte as unsigned char, since a negative char argument is undefined
    // behaviour. Every row is ASCII, so for example "piston 100uL" becomes "PISTON 100UL" and must
    // still give 100.0.
    for (char &ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(match_ascii_name(upper), c.expected) << c.note << ": \"" << upper << '"';
}

INSTANTIATE_TEST_SUITE_P(Rules, NameTable, ::testing::ValuesIn(kNameCases),
                         zelvo::test::case_name<::testing::TestParamInfo<NameCase>>);

// Pieces made by the interpreter for non-ASCII text reach the same rules: the micro sign is
// replaced before the split, the Greek mu is not, and a no-break space separates tokens.
TEST(NameText, UsesTheGivenPieces) {
    // The second list is the text after the micro-sign unit has been replaced, so its bare 100 is
    // the token the size rule finds. The first list keeps the raw token.
    std::vector<std::string_view> tokens{"piston", "100\u00b5l"};
    std::vector<std::string_view> sized{"piston", "100"};
    EXPECT_EQ(match_name_text({"piston 100\u00b5l", tokens, sized}),
              (DriverCall{Plungerdrive, 100.0}));

    // The Greek mu is not replaced, so both lists keep 100μl. No size token is found and the
    // default 1000.0 follows, as for "piston 100-ul".
    std::vector<std::string_view> mu_tokens{"piston", "100\u03bcl"};
    EXPECT_EQ(match_name_text({"piston 100\u03bcl", mu_tokens, mu_tokens}),
              (DriverCall{Plungerdrive, 1000.0}));

    // The no-break space is not an ASCII blank, so the caller supplies the split. The standalone t
    // then selects PeriT, just as in "peri t".
    std::vector<std::string_view> nbsp_tokens{"peri", "t"};
    EXPECT_EQ(match_name_text({"peri\u00a0t", nbsp_tokens, nbsp_tokens}), DriverCall{PeriT});
}

}  // namespace
