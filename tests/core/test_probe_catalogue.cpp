/*
 * Checks the probe registry kProbeCatalogue and the sensor family table against a registry rebuilt
 * by hand, and pins the lookup helpers longest_prefix and article_of. expected_catalogue builds
 * the fifty expected rows in registry order. CatalogueEntry is instantiated once per catalogue
 * index, so each row is compared field by field and then looked up with identity strings built
 * from its own REF#. catalogue_refs flattens the catalogue into the list longest_prefix searches,
 * so any index it returns is also an index into kProbeCatalogue. PrefixTable runs longest_prefix
 * over small hand-made registries to fix its tie and empty-input rules.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "case_name.hpp"
#include "zelvo/probe_catalogue.hpp"

using namespace zelvo::core;

namespace {

// The no-match result of longest_prefix, and what find('-') must return on an article.
constexpr auto npos = std::string_view::npos;

// One expected row. detail_key and detail stay empty for the families with no distinguishing
// attribute: DCO2, TCD, VCD and COND.
struct Expected {
    std::string ref;
    std::string sensor;
    std::string detail_key;
    std::string detail;
    int length_mm;
};

// The registry written out independently of the header: the pH and DO numbers are composed
// from their digit rules (glass/cap and length digits), the rest are listed as catalogued.
std::vector<Expected> expected_catalogue() {
    std::vector<Expected> out;
    // Maps the pH length digit to millimetres. There is no digit 4, so the fourth length uses 5.
    const std::pair<char, int> ph_lengths[] = {{'1', 120}, {'2', 225}, {'3', 325}, {'5', 425}};
    // Glass index g sets the first digit after the dash to '1'+g. For example, g=0 with length
    // digit '1' gives 242428-1313 (glass H, 120 mm), and g=3 with digit '5' gives 242428-4353
    // (PHI, 425 mm).
    const char *glasses[] = {"H", "HB", "HF", "PHI"};
    // The glass loop is outer and the length loop inner, so the sixteen pH rows are grouped by
    // glass, each group running from short to long.
    for (int g = 0; g < 4; ++g)
        for (auto [digit, mm] : ph_lengths)
            out.push_back({std::string("242428-") + char('1' + g) + '3' + digit + '3', "pH", "glass",
                           glasses[g], mm});
    // Four ORP rows, all with a Pt electrode.
    for (auto [ref, mm] : {std::pair{"243060", 120}, {"243061", 225}, {"243062", 325}, {"243063", 425}})
        out.push_back({ref, "ORP", "electrode", "Pt", mm});
    // Five DCO2 rows; this family alone also has a 160 mm length.
    for (auto [ref, mm] : {std::pair{"10087810-11", 120}, {"10087810-12", 160}, {"10087810-13", 225},
                           {"10087810-14", 325}, {"10087810-15", 425}})
        out.push_back({ref, "DCO2", "", "", mm});
    // The DO numbers use the same digit scheme as pH, with 4 and 5 standing for 325 and 425 mm.
    const std::pair<char, int> do_lengths[] = {{'1', 120}, {'2', 160}, {'3', 225}, {'4', 325}, {'5', 425}};
    // Each length adds two rows, H0 ending in 1 and then H2 ending in 2. For example, digit '3'
    // gives 243666-1331 and 243666-1332 at 225 mm, ten rows in all.
    for (auto [digit, mm] : do_lengths) {
        out.push_back({std::string("243666-1") + digit + '1', "DO", "cap", "H0", mm});
        out.push_back({std::string("243666-1") + digit + '2', "DO", "cap", "H2", mm});
    }
    for (auto [ref, mm] : {std::pair{"10064919-11", 120}, {"10064919-12", 225}, {"10064919-13", 325},
                           {"10064919-14", 425}})
        out.push_back({ref, "TCD", "", "", mm});
    // The VCD lengths are 220, 320 and 420, not the 225/325/425 used elsewhere.
    for (auto [ref, mm] : {std::pair{"243950-0211", 120}, {"243950-0212", 220}, {"243950-0213", 320},
                           {"243950-0214", 420}})
        out.push_back({ref, "VCD", "", "", mm});
    // The seven COND rows keep catalogue order rather than length order. 243590-1171 (21 mm) comes
    // last, which HoldsFiftyEntriesInRegistryOrder checks. The totals are 16+4+5+10+4+4+7 = 50.
    for (auto [ref, mm] : {std::pair{"243590-1151", 30}, {"243590-1161", 60}, {"243590-1111", 120},
                           {"243590-1121", 225}, {"243590-1131", 325}, {"243590-1141", 425},
                           {"243590-1171", 21}})
        out.push_back({ref, "COND", "", "", mm});
    return out;
}

// The views point at the catalogue's own ref fields, in catalogue order, so a position in this
// vector equals the catalogue index.
std::vector<std::string_view> catalogue_refs() {
    std::vector<std::string_view> refs;
    for (const ProbeEntry &e : kProbeCatalogue) refs.push_back(e.ref);
    return refs;
}

// Supplies 0..size-1 as the CatalogueEntry parameters, so every row gets its own test instance.
std::vector<size_t> catalogue_indices() {
    std::vector<size_t> idx(kProbeCatalogue.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    return idx;
}

// Test names may hold only letters, digits and underscores, so dashes become underscores. For
// example, index 0 is named ref_242428_1313.
std::string ref_name(const ::testing::TestParamInfo<size_t> &info) {
    std::string name(kProbeCatalogue[info.param].ref);
    for (char &c : name)
        if (c == '-') c = '_';
    return "ref_" + name;
}

// The hand-built list is checked for fifty rows first, so a slip in expected_catalogue shows up
// here rather than as an out-of-range at() in MatchesTheRegistry.
TEST(ProbeCatalogue, HoldsFiftyEntriesInRegistryOrder) {
    auto expected = expected_catalogue();
    ASSERT_EQ(expected.size(), 50u);
    ASSERT_EQ(kProbeCatalogue.size(), expected.size());
    EXPECT_EQ(kProbeCatalogue.front().ref, "242428-1313");
    EXPECT_EQ(kProbeCatalogue.back().ref, "243590-1171");
}

// Every entry, field by field, against the independently written registry; then every
// identity-string shape that must (or must not) resolve to it.
class CatalogueEntry : public ::testing::TestWithParam<size_t> {};

TEST_P(CatalogueEntry, MatchesTheRegistry) {
    const size_t i = GetParam();
    // at() throws if the catalogue has more rows than the hand-built list, and gtest reports that
    // throw as a failure of this instance.
    const Expected e = expected_catalogue().at(i);
    const ProbeEntry &got = kProbeCatalogue[i];
    EXPECT_EQ(got.ref, e.ref);
    EXPECT_EQ(got.sensor, e.sensor);
    EXPECT_EQ(got.detail_key, e.detail_key);
    EXPECT_EQ(got.detail, e.detail);
    EXPECT_EQ(got.length_mm, e.length_mm);
}

// Every lookup must return exactly i among all fifty refs. No other ref may be a longer prefix of
// these strings, and none may match the string one character short. The leading-blank case shows
// the match is anchored at the first character, with no trimming.
TEST_P(CatalogueEntry, ResolvesFromItsIdentityStrings) {
    const size_t i = GetParam();
    const auto refs = catalogue_refs();
    const std::string ref(kProbeCatalogue[i].ref);
    EXPECT_EQ(longest_prefix(refs, ref), i) << "the REF# alone";
    EXPECT_EQ(longest_prefix(refs, ref + "0042"), i) << "serial digits glued on";
    EXPECT_EQ(longest_prefix(refs, ref + "-0042"), i) << "serial after a dash";
    EXPECT_EQ(longest_prefix(refs, ref + " \r\n"), i) << "blank and line end after it";
    EXPECT_EQ(longest_prefix(refs, ref.substr(0, ref.size() - 1)), npos) << "one digit short";
    EXPECT_EQ(longest_prefix(refs, " " + ref), npos) << "leading blank";
}

TEST_P(CatalogueEntry, ArticleIsTheTextBeforeTheFirstDash) {
    const std::string ref(kProbeCatalogue[GetParam()].ref);
    // The article is everything before the first dash, or the whole ref when it has no dash.
    EXPECT_EQ(article_of(ref), ref.substr(0, ref.find('-')));
    EXPECT_EQ(article_of(ref).find('-'), npos);
}

INSTANTIATE_TEST_SUITE_P(Registry, CatalogueEntry, ::testing::ValuesIn(catalogue_indices()), ref_name);

// Display order is not catalogue order: DO and COND come before DCO2.
TEST(ProbeCatalogue, SensorFamiliesInDisplayOrder) {
    const std::pair<std::string_view, std::string_view> expected[] = {
        {"pH", "pH Probe"},
        {"ORP", "ORP Probe"},
        {"DO", "Dissolved-oxygen Probe"},
        {"COND", "Conductivity Probe"},
        {"DCO2", "Dissolved-CO\u2082 Probe"},
        {"TCD", "Total Cell Density Probe"},
        {"VCD", "Viable Cell Density Probe"},
    };
    ASSERT_EQ(kSensorFamilies.size(), std::size(expected));
    for (size_t i = 0; i < kSensorFamilies.size(); ++i) {
        EXPECT_EQ(kSensorFamilies[i].code, expected[i].first);
        EXPECT_EQ(kSensorFamilies[i].display, expected[i].second);
    }
    // The subscript two encodes as three UTF-8 bytes where '2' takes one, hence the +2. This pins
    // the display text as UTF-8.
    EXPECT_EQ(kSensorFamilies[4].display.size(), std::string_view("Dissolved-CO2 Probe").size() + 2)
        << "the subscript two is three bytes";
}

// One longest_prefix case; expected is an index into refs, or npos.
struct PrefixCase {
    const char *note;
    std::vector<std::string_view> refs;
    std::string_view id;
    size_t expected;
};

// Registries of a caller's own: the longest match wins wherever it stands, ties keep the first.
const PrefixCase kPrefixCases[] = {
    {"longer REF# later", {"1234", "1234-5"}, "1234-56", 1},
    {"longer REF# first", {"1234-5", "1234"}, "1234-56", 0},
    {"shorter only", {"1234-5", "1234"}, "1234-6", 1},
    {"equal length keeps the first", {"12", "12"}, "123", 0},
    {"empty REF# matches anything", {""}, "x", 0},
    {"empty REF# loses to a real match", {"", "x"}, "xy", 1},
    {"empty identity", {"1", "2"}, "", npos},
    {"empty registry", {}, "242428-4313", npos},
    {"case-sensitive", {"ab"}, "AB", npos},
    {"REF# longer than the identity", {"12345"}, "1234", npos},
    {"non ASCII prefix", {"e", "\u00e9"}, "\u00e9a", 1},
};

class PrefixTable : public ::testing::TestWithParam<PrefixCase> {};

// These rows run on caller registries, so the rules hold beyond the catalogue. An empty REF#
// matches any identity but loses to any longer match, an empty identity matches nothing, and
// comparison is byte-wise, so the two-byte é is a longer match than e.
TEST_P(PrefixTable, PicksTheLongestMatch) {
    const PrefixCase &c = GetParam();
    EXPECT_EQ(longest_prefix(c.refs, c.id), c.expected) << c.note;
}

INSTANTIATE_TEST_SUITE_P(Cases, PrefixTable, ::testing::ValuesIn(kPrefixCases),
                         zelvo::test::case_name<::testing::TestParamInfo<PrefixCase>>);

// Only the first dash cuts. A leading dash gives an empty article, and an empty string stays
// empty.
TEST(ArticleOf, CutsAtTheFirstDash) {
    EXPECT_EQ(article_of("243590-3111-77"), "243590");
    EXPECT_EQ(article_of("243062"), "243062");
    EXPECT_EQ(article_of("-12"), "");
    EXPECT_EQ(article_of(""), "");
}

}  // namespace
