// Which files' clusters meet another file's: the ratings leave every other file out of the
// claims, so a file that does meet one must never be missed.
#include "base/cluster_claims.h"

#include <gtest/gtest.h>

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
