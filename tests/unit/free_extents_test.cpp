// The runs of free, unclaimed clusters the content search is given.
#include "base/free_extents.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace norvex {
namespace {

using Runs = std::vector<std::pair<uint64_t, uint64_t>>;

TEST(FreeExtents, MergeSortsAndJoinsOverlappingAndTouchingRuns) {
  // {3,2} ends where {5,1} starts, giving {3,3}; {20,5} and {22,10} overlap and reach cluster 32,
  // giving {20,12}; the empty {40,0} disappears.
  std::vector<ClusterRun> runs{{20, 5}, {3, 2}, {5, 1}, {22, 10}, {40, 0}, {50, 1}};
  merge_runs(runs);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].first, 3u);
  EXPECT_EQ(runs[0].count, 3u);
  EXPECT_EQ(runs[1].first, 20u);
  EXPECT_EQ(runs[1].count, 12u);
  EXPECT_EQ(runs[2].first, 50u);
}

TEST(FreeExtents, FreeRunsLeaveOutUsedAndClaimedClusters) {
  // Clusters 0..19: '.' free, 'x' in use; claimed runs cut free stretches.
  struct Case {
    std::string map;
    std::vector<ClusterRun> claimed;
    // Pairs of first cluster and count, not first and last.
    Runs want;
  };
  // In the sixth row the claims cover 8 to 11 and everything from 15, past the map's end, which
  // leaves 0 to 7 and 12 to 14; the used cluster 10 lies inside a claim.
  const std::vector<Case> cases = {
      {"....................", {}, {{0, 20}}},
      {"xxxxxxxxxxxxxxxxxxxx", {}, {}},
      {"..x...x.............", {}, {{0, 2}, {3, 3}, {7, 13}}},
      {"....................", {{5, 3}}, {{0, 5}, {8, 12}}},
      {"....................", {{0, 20}}, {}},
      {"..........x.........", {{8, 4}, {15, 100}}, {{0, 8}, {12, 3}}},
      {"....................", {{3, 1}, {4, 1}}, {{0, 3}, {5, 15}}},
  };
  for (const Case& c : cases) {
    std::vector<ClusterRun> claimed = c.claimed;
    // Joins neighbouring claims before the walk, so {3,1} and {4,1} become {3,2}.
    merge_runs(claimed);
    Runs got;
    const bool whole = for_each_free_run(
        0, c.map.size(), claimed, [&](uint64_t k) { return c.map[k] == '.'; },
        [&](uint64_t first, uint64_t count) {
          got.emplace_back(first, count);
          return true;
        });
    EXPECT_TRUE(whole);
    EXPECT_EQ(got, c.want) << c.map;
  }
}

TEST(FreeExtents, AStopEndsTheWalk) {
  int calls = 0;
  // Every tenth cluster is in use, so there are ten free runs, starting with 1 to 9. The callback
  // returns false on its second call, which must end the walk there and make the result false.
  const bool whole = for_each_free_run(
      0, 100, {}, [](uint64_t k) { return k % 10 != 0; },
      [&](uint64_t, uint64_t) { return ++calls < 2; });
  EXPECT_FALSE(whole);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace norvex
