#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "zelvo/typecodes.hpp"

using namespace zelvo::core;
using enum DriverClass;

namespace {

struct CodeCase {
    long long code;
    std::optional<DriverCall> expected;
};

// Every code in use, its neighbours and the reserved codes.
const CodeCase kCodeCases[] = {
    {1, DriverCall{PeriS}},
    {2, DriverCall{Portwheel032}},
    {3, DriverCall{SolVal}},
    {4, DriverCall{Plungerdrive, 1000.0}},
    {5, DriverCall{RollerdriveXL}},
    {6, DriverCall{Portwheel052}},
    {7, DriverCall{SolValXL}},
    {8, DriverCall{Gantry}},
    {9, DriverCall{Liftrail}},
    {10, DriverCall{PeriT}},
    {11, DriverCall{PeriP}},
    {12, DriverCall{Plungerdrive, 5000.0}},
    {13, DriverCall{Process}},
    {14, DriverCall{Gasreg}},
    {15, DriverCall{PeriT3Roller}},
    {16, DriverCall{Plungerdrive, 100.0}},
    {17, DriverCall{Portwheel096}},
    {0, std::nullopt},
    {18, std::nullopt},
    {-1, std::nullopt},
    {65535, std::nullopt},
    {-9223372036854775807LL - 1, std::nullopt},
};

class CodeTable : public ::testing::TestWithParam<CodeCase> {};

TEST_P(CodeTable, LooksUpTheConstructorCall) {
    const CodeCase &c = GetParam();
    EXPECT_EQ(driver_for_code(c.code), c.expected) << "code " << c.code;
}

INSTANTIATE_TEST_SUITE_P(Codes, CodeTable, ::testing::ValuesIn(kCodeCases),
                         [](const auto &info) { return "row" + std::to_string(info.index); });

TEST(TypeCodeTable, IsDenseAndAscending) {
    int expected = 1;
    for (const TypeCode &row : type_code_table()) EXPECT_EQ(row.code, expected++);
    EXPECT_EQ(expected, 18);
}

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
        EXPECT_FALSE(driver_for_code(r.code).has_value()) << r.code;
    }
}

}  // namespace
