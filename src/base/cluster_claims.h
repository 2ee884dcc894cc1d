// Clusters that deleted files claim on one volume. A free cluster tells nothing about whose
// bytes it holds: several deleted files may point into the same free area, and the one
// written last is the one whose bytes are there. The claims record which deleted file a
// cluster is given to, so that the others' ratings count it as lost and their walks can
// step over it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "base/large_buffer.h"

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
  // The claimed stretch [first, end) that holds c, else the next one after c; both
  // UINT64_MAX when no claim lies at or after c. Neighbouring runs of different owners are
  // given as one stretch.
  std::pair<uint64_t, uint64_t> stretch_from(uint64_t c) const;

 private:
  struct Run {
    uint64_t end;  // exclusive
    uint32_t owner;
  };
  std::map<uint64_t, Run> runs_;  // first cluster -> run; runs never overlap
};

// Whether clusters are claimed, asked in rising order: a walk that goes forward cluster by
// cluster pays one lookup per claimed stretch it meets rather than one per cluster. The claims
// must not change while it is used.
class ClaimCursor {
 public:
  explicit ClaimCursor(const ClusterClaims& claims) : claims_(claims) {}
  bool claimed(uint64_t c) {
    if (c >= to_ || c < asked_) {
      std::tie(from_, to_) = claims_.stretch_from(c);
      asked_ = c;
    }
    return c >= from_;
  }

 private:
  const ClusterClaims& claims_;
  uint64_t asked_ = 0;  // the stretch is the one at or after this cluster
  uint64_t from_ = 0;
  uint64_t to_ = 0;
};

// The first clusters of a group of deleted files (member i starts at firsts[i]), sorted once
// for walks that step over them.
class FirstClusters {
 public:
  explicit FirstClusters(const std::vector<uint64_t>& firsts);
  // True when another member starts where member i does.
  bool shared(std::size_t i) const { return shared_[i]; }

  // Whether a member starts at c, asked in rising order.
  class Cursor {
   public:
    Cursor(const uint64_t* at, const uint64_t* end) : at_(at), end_(end) {}
    bool starts(uint64_t c) {
      while (at_ != end_ && *at_ < c) ++at_;
      return at_ != end_ && *at_ == c;
    }

   private:
    const uint64_t* at_;
    const uint64_t* end_;
  };
  // A cursor for the clusters after member i's first.
  Cursor after(std::size_t i) const {
    return Cursor(sorted_.data() + after_[i], sorted_.data() + sorted_.size());
  }
  // A cursor for the clusters from c on.
  Cursor from(uint64_t c) const {
    const auto at = std::lower_bound(sorted_.begin(), sorted_.end(), c);
    return Cursor(sorted_.data() + (at - sorted_.begin()), sorted_.data() + sorted_.size());
  }

 private:
  LargeVector<uint64_t> sorted_;
  LargeVector<std::size_t> after_;  // member i: where the first clusters above its own start
  std::vector<bool> shared_;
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
