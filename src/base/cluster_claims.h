// Clusters that deleted files claim on one volume. A free cluster tells nothing about whose
// bytes it holds: several deleted files may point into the same free area, and the one
// written last is the one whose bytes are there. The claims record which deleted file a
// cluster is given to, so that the others' ratings count it as lost and their walks can
// step over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace norvex {

struct ClusterRun {
  uint64_t first = 0;
  uint64_t count = 0;
};

// Appends cluster c to runs, extending the last run when c follows it.
void append_cluster(std::vector<ClusterRun>& runs, uint64_t c);
// Clusters in runs.
uint64_t run_clusters(const std::vector<ClusterRun>& runs);

class ClusterClaims {
 public:
  // Gives the clusters first .. first + count - 1 to owner where they are not claimed yet.
  void add(uint64_t first, uint64_t count, uint32_t owner);
  void add(const std::vector<ClusterRun>& runs, uint32_t owner) {
    for (const ClusterRun& r : runs) add(r.first, r.count, owner);
  }
  // The owner of cluster c, if any.
  std::optional<uint32_t> owner(uint64_t c) const;
  // Clusters of [first, first + count) claimed by another owner than `self`.
  uint64_t claimed_by_others(uint64_t first, uint64_t count, uint32_t self) const;
  // Calls fn(first, count) for each stretch of [first, first + count) claimed by another
  // owner than `self`.
  void for_each_claimed(uint64_t first, uint64_t count, uint32_t self,
                        const std::function<void(uint64_t, uint64_t)>& fn) const;
  bool empty() const { return runs_.empty(); }

 private:
  struct Run {
    uint64_t end;  // exclusive
    uint32_t owner;
  };
  std::map<uint64_t, Run> runs_;  // first cluster -> run; runs never overlap
};

// For each of `owners` owners (runs_of(i) gives owner i's runs), whether a cluster of its runs
// lies in a run of another owner. One sort of all runs; owners that meet nobody need no
// claims at all.
std::vector<bool> owners_that_meet(std::size_t owners,
                                   const std::function<const std::vector<ClusterRun>&(std::size_t)>& runs_of);

// Indices of `when` (a date per file; larger is more recent) in groups of equal dates, the
// most recent group first; inside a group in index order.
std::vector<std::vector<std::size_t>> recency_groups(const std::vector<double>& when);

}  // namespace norvex
