#include "base/cluster_claims.h"

#include "base/large_buffer.h"

#include <algorithm>
#include <numeric>

namespace norvex {

void append_cluster(std::vector<ClusterRun>& runs, uint64_t c) {
  if (!runs.empty() && runs.back().first + runs.back().count == c) {
    ++runs.back().count;
    return;
  }
  runs.push_back({c, 1});
}

uint64_t run_clusters(const std::vector<ClusterRun>& runs) {
  uint64_t n = 0;
  for (const ClusterRun& r : runs) n += r.count;
  return n;
}

void ClusterClaims::add(uint64_t first, uint64_t count, uint32_t owner) {
  uint64_t c = first;
  const uint64_t end = first + count;
  while (c < end) {
    // The run at or before c, if it covers c, is skipped over; else the gap up to the next
    // run is claimed.
    auto next = runs_.upper_bound(c);
    if (next != runs_.begin()) {
      const auto prev = std::prev(next);
      if (prev->second.end > c) {
        c = prev->second.end;
        continue;
      }
    }
    const uint64_t stop = next == runs_.end() ? end : std::min(end, next->first);
    // Joined to the run before when it is the same owner's and ends here.
    if (next != runs_.begin()) {
      const auto prev = std::prev(next);
      if (prev->second.end == c && prev->second.owner == owner) {
        prev->second.end = stop;
        c = stop;
        continue;
      }
    }
    runs_.emplace(c, Run{stop, owner});
    c = stop;
  }
}

std::optional<uint32_t> ClusterClaims::owner(uint64_t c) const {
  auto it = runs_.upper_bound(c);
  if (it == runs_.begin()) return std::nullopt;
  --it;
  if (it->second.end > c) return it->second.owner;
  return std::nullopt;
}

std::pair<uint64_t, uint64_t> ClusterClaims::stretch_from(uint64_t c) const {
  auto it = runs_.upper_bound(c);
  if (it != runs_.begin() && std::prev(it)->second.end > c) --it;
  if (it == runs_.end()) return {UINT64_MAX, UINT64_MAX};
  const uint64_t from = it->first;
  uint64_t to = it->second.end;
  for (++it; it != runs_.end() && it->first == to; ++it) to = it->second.end;
  return {from, to};
}

FirstClusters::FirstClusters(const std::vector<uint64_t>& firsts)
    : after_(firsts.size()), shared_(firsts.size(), false) {
  LargeVector<std::size_t> order(firsts.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return firsts[a] < firsts[b]; });
  sorted_.reserve(firsts.size());
  for (const std::size_t i : order) sorted_.push_back(firsts[i]);
  // Members with the same first cluster all get the position after the last of them.
  for (std::size_t k = 0; k < order.size();) {
    std::size_t end = k + 1;
    while (end < order.size() && sorted_[end] == sorted_[k]) ++end;
    for (std::size_t j = k; j < end; ++j) {
      after_[order[j]] = end;
      shared_[order[j]] = end - k > 1;
    }
    k = end;
  }
}

void ClusterClaims::for_each_claimed(uint64_t first, uint64_t count, uint32_t self,
                                     const std::function<void(uint64_t, uint64_t)>& fn) const {
  const uint64_t end = first + count;
  auto it = runs_.upper_bound(first);
  if (it != runs_.begin()) --it;
  for (; it != runs_.end() && it->first < end; ++it) {
    if (it->second.owner == self) continue;
    const uint64_t a = std::max(first, it->first);
    const uint64_t b = std::min(end, it->second.end);
    if (b > a) fn(a, b - a);
  }
}

uint64_t ClusterClaims::claimed_by_others(uint64_t first, uint64_t count, uint32_t self) const {
  uint64_t n = 0;
  for_each_claimed(first, count, self, [&](uint64_t, uint64_t k) { n += k; });
  return n;
}

std::vector<bool> owners_that_meet(std::size_t owners,
                                   const std::function<const std::vector<ClusterRun>&(std::size_t)>& runs_of) {
  struct Span {
    uint64_t first;
    uint64_t end;
    std::size_t owner;
  };
  LargeVector<Span> spans;
  std::size_t count = 0;
  for (std::size_t i = 0; i < owners; ++i) count += runs_of(i).size();
  spans.reserve(count);
  for (std::size_t i = 0; i < owners; ++i)
    for (const ClusterRun& r : runs_of(i))
      if (r.count > 0) spans.push_back({r.first, r.first + r.count, i});
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
  std::vector<bool> meets(owners, false);
  // Spans that overlap one another, directly or through others, form a stretch; every owner
  // in a stretch of more than one owner is marked (a few more than strictly meet, never fewer).
  std::size_t start = 0;
  while (start < spans.size()) {
    uint64_t end = spans[start].end;
    bool several = false;
    std::size_t k = start + 1;
    for (; k < spans.size() && spans[k].first < end; ++k) {
      end = std::max(end, spans[k].end);
      several = several || spans[k].owner != spans[start].owner;
    }
    if (several)
      for (std::size_t j = start; j < k; ++j) meets[spans[j].owner] = true;
    start = k;
  }
  return meets;
}

std::vector<std::vector<std::size_t>> recency_groups(const std::vector<double>& when) {
  // The dates sorted beside their indices, most recent first and equal dates in index order:
  // a sort of the pairs themselves, without a look into `when` for every comparison.
  LargeVector<std::pair<double, std::size_t>> order(when.size());
  for (std::size_t i = 0; i < when.size(); ++i) order[i] = {-when[i], i};
  // Files come in the order their folders were read, where dates mostly rise or mostly fall.
  if (!std::is_sorted(order.begin(), order.end())) std::sort(order.begin(), order.end());
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k == 0 || order[k].first != order[k - 1].first) groups.emplace_back();
    groups.back().push_back(order[k].second);
  }
  return groups;
}

}  // namespace norvex
