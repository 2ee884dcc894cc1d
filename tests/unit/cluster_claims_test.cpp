// Which files' clusters meet another file's: the ratings leave every other file out of the
// claims, so a file that does meet one must never be missed.
#include "base/cluster_claims.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace norvex {
namespace {

TEST(ClusterClaims, OwnersThatMeetAreThoseSharingAClusterWithAnother) {
  struct Case {
    const char* what;
    std::vector<std::vector<ClusterRun>> runs;  // per owner
    std::vector<bool> meets;
  };
  const std::vector<Case> cases = {
      {"apart and touching", {{{2, 3}}, {{5, 2}}, {{9, 1}}}, {false, false, false}},
      {"one cluster shared", {{{2, 3}}, {{4, 2}}, {{9, 1}}}, {true, true, false}},
      {"an owner's own runs overlap", {{{2, 3}, {3, 4}}, {{20, 1}}}, {false, false}},
      {"inside a long run, found after a short one", {{{2, 100}}, {{10, 1}}, {{50, 2}}, {{200, 1}}},
       {true, true, true, false}},
      {"a later run of the same owner", {{{30, 2}, {2, 1}}, {{31, 5}}}, {true, true}},
      {"empty runs meet nothing", {{{5, 0}}, {{5, 3}}, {}}, {false, false, false}},
  };
  for (const Case& c : cases) {
    const std::vector<bool> got =
        owners_that_meet(c.runs.size(), [&](std::size_t i) -> const std::vector<ClusterRun>& { return c.runs[i]; });
    EXPECT_EQ(got, c.meets) << c.what;
  }
}

}  // namespace
}  // namespace norvex

namespace norvex {
namespace {

// The cursors that walks use in place of a lookup per cluster must answer as the lookups do,
// whatever the claims look like: touching runs of different owners, gaps of one cluster, a
// walk that starts again further back (a chain that leads backwards).
TEST(ClusterClaims, CursorsAnswerAsTheLookupsDo) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    ClusterClaims claims;
    std::vector<uint64_t> firsts;
    for (int k = 0; k < 12; ++k) {
      const uint64_t first = rng() % 200;
      claims.add(first, 1 + rng() % 9, static_cast<uint32_t>(k % 3));
      firsts.push_back(rng() % 200);
    }
    firsts.push_back(firsts.front());  // two members that start at the same cluster
    const FirstClusters set(firsts);
    for (std::size_t i = 0; i < firsts.size(); ++i) {
      const auto shared = std::count(firsts.begin(), firsts.end(), firsts[i]) > 1;
      EXPECT_EQ(set.shared(i), shared) << "member " << i;
    }
    ClaimCursor cursor(claims);
    for (uint64_t start : {uint64_t{0}, uint64_t{150}, uint64_t{30}, uint64_t{199}, uint64_t{3}}) {
      FirstClusters::Cursor from = set.from(start);
      FirstClusters::Cursor after = set.after(round % firsts.size());
      const uint64_t own = firsts[round % firsts.size()];
      for (uint64_t c = start; c < 215; c += 1 + rng() % 3) {
        ASSERT_EQ(cursor.claimed(c), claims.owner(c).has_value()) << "round " << round << " cluster " << c;
        const bool starts = std::find(firsts.begin(), firsts.end(), c) != firsts.end();
        ASSERT_EQ(from.starts(c), starts) << "round " << round << " cluster " << c;
        if (c > own) ASSERT_EQ(after.starts(c), starts) << "round " << round << " cluster " << c;
      }
    }
  }
  const ClusterClaims none;
  ClaimCursor empty(none);
  EXPECT_FALSE(empty.claimed(0));
  EXPECT_FALSE(empty.claimed(UINT64_MAX - 1));
}

}  // namespace
}  // namespace norvex
