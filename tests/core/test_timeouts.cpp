/*
 * Checks three timeout helpers against fixed values. The first decides whether a deadline has
 * passed at a given time, the second decides how long one read may block while polling, and the
 * third sizes a done-timeout from an estimate, with a flat timeout as its floor. The sizing cases
 * run as a parameterised table, and each case is named through zelvo::test::case_name.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "case_name.hpp"
#include "zelvo/timeouts.hpp"

using namespace zelvo::core;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// The second argument is the current time, and a deadline equal to it already counts as reached,
// while an infinite deadline never does.
TEST(Deadline, ReachedUnlessStrictlyInTheFuture) {
    EXPECT_FALSE(deadline_reached(10.5, 10.0));
    EXPECT_TRUE(deadline_reached(10.0, 10.0));
    EXPECT_TRUE(deadline_reached(9.0, 10.0));
    EXPECT_TRUE(deadline_reached(kNan, 10.0));  // a NaN timeout ends the wait at once
    EXPECT_FALSE(deadline_reached(kInf, 10.0));
}

// The first argument is the remaining time and the second the poll interval; the result is the
// smaller of the two, an interval that is NaN, infinite, zero or negative falls back to
// kDefaultPollInterval, and a NaN remaining time gives 0.0.
TEST(PollRead, CappedAtThePollIntervalAndNeverUnbounded) {
    EXPECT_EQ(poll_read_timeout(5.0, 0.01), 0.01);
    EXPECT_EQ(poll_read_timeout(0.004, 0.01), 0.004);
    EXPECT_EQ(poll_read_timeout(kInf, 0.01), 0.01);
    EXPECT_EQ(poll_read_timeout(5.0, kNan), kDefaultPollInterval);
    EXPECT_EQ(poll_read_timeout(5.0, kInf), kDefaultPollInterval);
    EXPECT_EQ(poll_read_timeout(5.0, 0.0), kDefaultPollInterval);
    EXPECT_EQ(poll_read_timeout(5.0, -1.0), kDefaultPollInterval);
    EXPECT_EQ(poll_read_timeout(kNan, 0.01), 0.0);
}

struct SizeCase {
    const char *note;
    double estimate;
    double expected;  // with the defaults 120.0, 1.25, 30.0
};

// Worked numbers: 100 * 1.25 + 30 is 155, which is above 120, so it is sized; 72 * 1.25 + 30 is
// exactly 120, a tie, so it is not sized and keeps the flat value.
const SizeCase kSizeCases[] = {
    {"zero", 0.0, 120.0},
    {"negative", -5.0, 120.0},
    {"short move", 20.0, 120.0},
    {"tie keeps the flat timeout", 72.0, 120.0},
    {"hundred seconds", 100.0, 155.0},
    {"long pump run", 128.0, 190.0},
    {"four hundred", 400.0, 530.0},
    {"true as one second", 1.0, 120.0},
    {"nan", kNan, 120.0},
    {"infinity", kInf, kInf},
    {"minus infinity", -kInf, 120.0},
};

class SizeTable : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SizeTable, NeverBelowTheFlatTimeout) {
    const SizeCase &c = GetParam();
    SizedTimeout t = size_done_timeout(c.estimate, 120.0, 1.25, 30.0);
    // When the helper reports unsized, the test substitutes the flat timeout, so the value field
    // of an unsized result is never checked.
    EXPECT_EQ(t.sized ? t.value : 120.0, c.expected) << c.note;
}

INSTANTIATE_TEST_SUITE_P(Cases, SizeTable, ::testing::ValuesIn(kSizeCases),
                         zelvo::test::case_name<::testing::TestParamInfo<SizeCase>>);

TEST(SizeDoneTimeout, RoundsTwiceAsTheInterpreterDoes) {
    // 0.1 * 3.0 + 0.3 is 0.6000000000000001 with two roundings and 0.6 with one.
    SizedTimeout t = size_done_timeout(0.1, 0.0, 3.0, 0.3);
    ASSERT_TRUE(t.sized);
    EXPECT_EQ(t.value, 0.6000000000000001);
}

// The sized value 100 * 1.25 + 30 = 155 falls below the flat 200, so the result must come back
// unsized.
TEST(SizeDoneTimeout, RaisedFlatTimeoutWins) {
    SizedTimeout t = size_done_timeout(100.0, 200.0, 1.25, 30.0);
    EXPECT_FALSE(t.sized);
}

}  // namespace
