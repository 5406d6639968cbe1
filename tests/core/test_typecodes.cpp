/*
 * Verifies the mapping from numeric type codes to driver constructor calls. Codes 1 to 17 each
 * yield a DriverClass, and the syringe codes also carry a volume argument, while 0, 65535 and
 * codes outside the table yield no call. Further tests check the tables behind the mapping: rows
 * are numbered densely from 1, each driver class is imported once with each module's imports
 * adjacent, and exactly two reserved codes carry messages.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "case_name.hpp"
#include "zelvo/typecodes.hpp"

using namespace zelvo::core;
using enum DriverClass;

namespace {

struct CodeCase {
    const char *note;
    // The code is a long long so that the table can probe the most negative 64-bit value.
    long long code;
    // A nullopt here means the code must resolve to no driver at all.
    std::optional<DriverCall> expected;
};

// Every code in use, its neighbours and the reserved codes.
const CodeCase kCodeCases[] = {
    {"peristaltic S", 1, DriverCall{PeriS}},
    {"selector 0.032", 2, DriverCall{Portwheel032}},
    {"solenoid array", 3, DriverCall{SolVal}},
    {"syringe 1 mL", 4, DriverCall{Plungerdrive, 1000.0}},
    {"peristaltic XL", 5, DriverCall{RollerdriveXL}},
    {"selector 0.052", 6, DriverCall{Portwheel052}},
    {"solenoid array XL", 7, DriverCall{SolValXL}},
    {"gantry", 8, DriverCall{Gantry}},
    {"vertical stage", 9, DriverCall{Liftrail}},
    {"peristaltic T 6-roller", 10, DriverCall{PeriT}},
    {"peristaltic P", 11, DriverCall{PeriP}},
    {"syringe 5 mL", 12, DriverCall{Plungerdrive, 5000.0}},
    {"process board", 13, DriverCall{Process}},
    {"mass-flow board", 14, DriverCall{Gasreg}},
    {"peristaltic T 3-roller", 15, DriverCall{PeriT3Roller}},
    {"syringe 100 uL", 16, DriverCall{Plungerdrive, 100.0}},
    {"selector 0.096", 17, DriverCall{Portwheel096}},
    {"reserved zero", 0, std::nullopt},
    {"one past the table", 18, std::nullopt},
    {"negative", -1, std::nullopt},
    {"reserved unconfigured", 65535, std::nullopt},
    {"most negative", -9223372036854775807LL - 1, std::nullopt},
};

class CodeTable : public ::testing::TestWithParam<CodeCase> {};

TEST_P(CodeTable, LooksUpTheConstructorCall) {
    const CodeCase &c = GetParam();
    EXPECT_EQ(driver_for_code(c.code), c.expected) << "code " << c.code;
}

INSTANTIATE_TEST_SUITE_P(Codes, CodeTable, ::testing::ValuesIn(kCodeCases),
                         zelvo::test::case_name<::testing::TestParamInfo<CodeCase>>);

TEST(TypeCodeTable, IsDenseAndAscending) {
    int expected = 1;
    // Row codes must run 1, 2, 3 and so on with no gap or reordering, and afterwards expected is
    // one past the last code, so 18 means exactly 17 rows.
    for (const TypeCode &row : type_code_table()) EXPECT_EQ(row.code, expected++);
    EXPECT_EQ(expected, 18);
}

// A class seen twice fails the insert. When the module changes, the previous one is marked
// finished, and the new one must not already be finished, so a module that reappears after another
// one fails.
TEST(DriverImports, NameEachClassOnceWithModulesContiguous) {
    std::set<DriverClass> seen;
    std::set<std::string_view> finished;
    std::string_view current;
    for (const DriverImport &imp : driver_imports()) {
        EXPECT_TRUE(seen.insert(imp.cls).second) << imp.class_name;
        if (imp.module != current) {
            EXPECT_FALSE(finished.count(imp.module)) << imp.module << " split in two imports";
            finished.insert(current);
            current = imp.module;
        }
    }
    // With the uniqueness check above, this count means exactly kDriverClassCount distinct classes
    // are imported.
    EXPECT_EQ(seen.size(), kDriverClassCount);
}

TEST(ReservedCodes, ExplainZeroAndUnconfigured) {
    auto reserved = reserved_codes();
    ASSERT_EQ(reserved.size(), 2u);
    EXPECT_EQ(reserved[0].code, 0);
    EXPECT_EQ(reserved[1].code, 65535);
    // Both messages carry an em dash in UTF-8.
    for (const ReservedCode &r : reserved) {
        EXPECT_NE(r.message.find("\xe2\x80\x94"), std::string_view::npos) << r.code;
        // Reserved codes must never resolve to a driver, which agrees with the nullopt rows of the
        // code table.
        EXPECT_FALSE(driver_for_code(r.code).has_value()) << r.code;
    }
}

}  // namespace
