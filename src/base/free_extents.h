// The free space a content search looks at: clusters the volume's allocation map shows free
// and that no listed file claims, handed out as runs of consecutive clusters.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/cluster_claims.h"

namespace norvex {

// Sorts runs by their first cluster and joins the ones that overlap or touch.
inline void merge_runs(std::vector<ClusterRun>& runs) {
  std::sort(runs.begin(), runs.end(), [](const ClusterRun& a, const ClusterRun& b) { return a.first < b.first; });
  std::vector<ClusterRun> out;
  out.reserve(runs.size());
  for (const ClusterRun& r : runs) {
    if (r.count == 0) continue;
    if (!out.empty() && r.first <= out.back().first + out.back().count) {
      const uint64_t end = std::max(out.back().first + out.back().count, r.first + r.count);
      out.back().count = end - out.back().first;
    } else {
      out.push_back(r);
    }
  }
  runs.swap(out);
}

// Calls emit(first, count) for each longest run of clusters in [first, end) for which
// is_free(c) holds and that `claimed` (merged, see merge_runs) does not cover, in increasing
// order. False as soon as emit returns false (the search was stopped).
template <class IsFree, class Emit>
bool for_each_free_run(uint64_t first, uint64_t end, const std::vector<ClusterRun>& claimed, IsFree&& is_free,
                       Emit&& emit) {
  std::size_t k = 0;
  uint64_t run_first = 0;
  uint64_t run_count = 0;
  for (uint64_t c = first; c < end; ++c) {
    while (k < claimed.size() && claimed[k].first + claimed[k].count <= c) ++k;
    if (k < claimed.size() && claimed[k].first <= c) {
      // A claimed stretch ends any run and is stepped over whole.
      if (run_count > 0 && !emit(run_first, run_count)) return false;
      run_count = 0;
      c = claimed[k].first + claimed[k].count - 1;
      continue;
    }
    if (is_free(c)) {
      if (run_count == 0) run_first = c;
      ++run_count;
    } else if (run_count > 0) {
      if (!emit(run_first, run_count)) return false;
      run_count = 0;
    }
  }
  return run_count == 0 || emit(run_first, run_count);
}

}  // namespace norvex
