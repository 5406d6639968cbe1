/*
 * Checks declaration_mismatch, which compares the parameter list a signature shows (names tagged
 * plain, star or double star) with what a binding declares. It returns nothing when the two agree
 * and a refusal message otherwise. The message renders both sides, as in "shows (self, volume,
 * ...) but binds (self, flow_rate, ...)", and a binding with *args shows "*" before its
 * keyword-only names. With no py::arg names, a method binding whose count is 1 reads as self
 * alone, and a larger count is refused outright.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "case_name.hpp"
#include "zelvo/declaration.hpp"

using namespace zelvo::core;

namespace {

using K = ShownParam::Kind;

struct DeclarationCase {
    const char *note;
    std::vector<ShownParam> shown;
    std::vector<std::string_view> names;  // the binding's py::arg names, self first
    // The number of arguments the binding takes. It matters on its own when names is empty: 1 with
    // is_method means self only, and 2 draws the "give each a py::arg" refusal.
    std::size_t count;
    bool is_method, has_args;
    // Index in names where *args sits; the names from it on are keyword-only, so {"self",
    // "timeout"} with 1 binds (self, *, timeout).
    std::size_t args_pos;
    bool has_kwargs;
    std::optional<std::string> refusal;
};

const std::vector<std::string_view> kRun = {"self", "flow_rate", "volume", "wait"};
// Filler for args_pos in the cases that have no *args.
const std::size_t kNone = 0;

const DeclarationCase kCases[] = {
    {"same names in order",
     {{"self", K::named}, {"flow_rate", K::named}, {"volume", K::named}, {"wait", K::named}},
     kRun, 4, true, false, kNone, false, std::nullopt},
    {"two names swapped",
     {{"self", K::named}, {"volume", K::named}, {"flow_rate", K::named}, {"wait", K::named}},
     kRun, 4, true, false, kNone, false,
     "shows (self, volume, flow_rate, wait) but binds (self, flow_rate, volume, wait)"},
    {"one name differs",
     {{"self", K::named}, {"flow_rate", K::named}, {"amount", K::named}, {"wait", K::named}},
     kRun, 4, true, false, kNone, false,
     "shows (self, flow_rate, amount, wait) but binds (self, flow_rate, volume, wait)"},
    {"one shown too few",
     {{"self", K::named}, {"flow_rate", K::named}, {"volume", K::named}},
     kRun, 4, true, false, kNone, false,
     "shows (self, flow_rate, volume) but binds (self, flow_rate, volume, wait)"},
    {"star shown but not bound",
     {{"self", K::named}, {"flow_rate", K::named}, {"volume", K::named}, {"wait", K::named},
      {"extra", K::star}},
     kRun, 4, true, false, kNone, false,
     "shows (self, flow_rate, volume, wait, *extra) but binds (self, flow_rate, volume, wait)"},
    {"star in its place", {{"self", K::named}, {"gcodes", K::star}},
     {"self"}, 1, true, true, 1, false, std::nullopt},
    {"keyword only after the star",
     {{"self", K::named}, {"items", K::star}, {"timeout", K::named}},
     {"self", "timeout"}, 2, true, true, 1, false, std::nullopt},
    {"keyword only before the star",
     {{"self", K::named}, {"timeout", K::named}, {"items", K::star}},
     {"self", "timeout"}, 2, true, true, 1, false,
     "shows (self, timeout, *items) but binds (self, *, timeout)"},
    {"star and double star unnamed",
     {{"self", K::named}, {"args", K::star}, {"kwargs", K::double_star}},
     {}, 1, true, true, 1, true, std::nullopt},
    {"double star missing", {{"self", K::named}, {"args", K::star}},
     {}, 1, true, true, 1, true, "shows (self, *args) but binds (self, *, **)"},
    {"method of self alone unnamed", {{"self", K::named}}, {}, 1, true, false, kNone, false,
     std::nullopt},
    {"unnamed self shown with an argument", {{"self", K::named}, {"x", K::named}},
     {}, 1, true, false, kNone, false, "shows (self, x) but binds (self)"},
    {"unnamed arguments", {{"self", K::named}, {"x", K::named}},
     {}, 2, true, false, kNone, false, "binds 2 arguments without names; give each a py::arg"},
    {"module function", {{"reply", K::named}, {"code", K::named}},
     {"reply", "code"}, 2, false, false, kNone, false, std::nullopt},
};

class Declaration : public ::testing::TestWithParam<DeclarationCase> {};

TEST_P(Declaration, Mismatch) {
    const DeclarationCase &c = GetParam();
    // Aggregate initialisation fills the fields of BoundArgs in declaration order, so the case
    // fields are passed in that same order.
    BoundArgs bound{c.names, c.count, c.is_method, c.has_args, c.args_pos, c.has_kwargs};
    // Comparing the whole optional catches both a missed refusal and a refusal with different
    // wording.
    EXPECT_EQ(declaration_mismatch(c.shown, bound), c.refusal);
}

INSTANTIATE_TEST_SUITE_P(Cases, Declaration, ::testing::ValuesIn(kCases),
                         zelvo::test::case_name<::testing::TestParamInfo<DeclarationCase>>);

}  // namespace
