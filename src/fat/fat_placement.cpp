// Placement of a volume's deleted files among its free clusters, and the ratings that follow
// from it. A directory entry keeps only a deleted file's first cluster; the rest is guessed
// as the free clusters after it. Where several deleted files point into the same free area,
// the one written last holds its clusters, and an older file rated on them would be rated on
// someone else's bytes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>

#include "base/kept_placements.h"
#include "fat/fat_engine.h"

namespace norvex::fat {

namespace {

// Clusters a walk looks at past the ones it takes before it gives up: a file far before a
// long stretch of clusters in use must not make the placement read the whole table.
constexpr uint64_t kWalkSlack = 65536;

uint64_t clusters_needed(const FatLayout& layout, int64_t size) {
  const uint64_t cb = static_cast<uint64_t>(layout.cluster_bytes());
  const uint64_t s = static_cast<uint64_t>(std::max<int64_t>(size, 1));
  return std::min<uint64_t>(s / cb + (s % cb != 0), std::max<uint64_t>(layout.volume_clusters(), 1));
}

// The walks of one group's members: member i is files[members[i]].
class GroupWalker {
 public:
  GroupWalker(const FatLayout& layout, TBuffer& alloc, std::span<const FatClaimant> files,
              std::span<const std::size_t> members)
      : layout_(layout), alloc_(alloc), files_(files), members_(members),
        limit_(static_cast<uint32_t>(layout.volume_clusters())), firsts_(firsts_of(files, members)) {}

  const FatClaimant& member(std::size_t i) const { return files_[members_[i]]; }

  bool is_free(uint64_t c) const { return layout_.is_data_cluster(c) && layout_.fat_entry(alloc_, c) == 0; }

  // The plain free-cluster walk of file i, into out; false when it meets another member's
  // first cluster (out is then left incomplete). A first cluster in use loses the file.
  bool plain_walk(std::size_t i, FatPlacedFile& out) const {
    const FatClaimant& f = member(i);
    if (firsts_.shared(i)) return false;
    if (!is_free(f.first)) {
      out.first_lost = true;
      return true;
    }
    const uint64_t m = clusters_needed(layout_, f.size);
    append_cluster(out.walk, f.first);
    uint64_t c = f.first;
    FirstClusters::Cursor firsts = firsts_.after(i);
    uint64_t taken = 1;
    uint64_t looked = 0;
    while (taken < m && looked < m + kWalkSlack) {
      ++c;
      ++looked;
      if (c >= limit_) break;
      if (!is_free(c)) continue;
      if (firsts.starts(c)) return false;
      append_cluster(out.walk, c);
      ++taken;
    }
    return true;
  }

  FatPlacedFile walk(std::size_t i, const ClusterClaims& claims) const {
    const FatClaimant& f = member(i);
    FatPlacedFile out;
    if (!is_free(f.first) || claims.owner(f.first)) {
      out.first_lost = true;
      return out;
    }
    const uint64_t m = clusters_needed(layout_, f.size);
    append_cluster(out.walk, f.first);
    uint64_t c = f.first;
    FirstClusters::Cursor firsts = firsts_.after(i);
    ClaimCursor claimed(claims);
    uint64_t taken = 1;
    uint64_t looked = 0;
    while (taken < m && looked < m + kWalkSlack) {
      ++c;
      ++looked;
      if (c >= limit_) break;
      if (!is_free(c) || claimed.claimed(c) || firsts.starts(c)) continue;
      append_cluster(out.walk, c);
      ++taken;
    }
    return out;
  }

 private:
  const FatLayout& layout_;
  TBuffer& alloc_;
  std::span<const FatClaimant> files_;
  std::span<const std::size_t> members_;
  const uint32_t limit_;
  FirstClusters firsts_;

  static FirstClusters firsts_of(std::span<const FatClaimant> files, std::span<const std::size_t> members) {
    std::vector<uint64_t> firsts;
    firsts.reserve(members.size());
    for (const std::size_t i : members) firsts.push_back(files[i].first);
    return FirstClusters(firsts);
  }
};

// Places the members of one group (indices into files), each into placed[its index].
void place_members(const FatLayout& layout, TBuffer& alloc_reader, std::span<const FatClaimant> files,
                   std::span<const std::size_t> members, std::span<FatPlacedFile> placed) {
  if (layout.cluster_bytes() <= 0 || members.empty()) return;
  GroupWalker walker(layout, alloc_reader, files, members);
  const auto out = [&](std::size_t i) -> FatPlacedFile& { return placed[members[i]]; };
  // A walk that meets no other member's first cluster is the file's placement as it is; the
  // others are placed in a second pass.
  std::vector<std::size_t> second_pass;
  std::vector<bool> later(members.size(), false);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!walker.plain_walk(i, out(i))) {
      out(i) = {};
      second_pass.push_back(i);
      later[i] = true;
    }
  }
  // Of two files with the same first cluster, the later entry is taken as the later file.
  std::stable_sort(second_pass.begin(), second_pass.end(), [&](std::size_t a, std::size_t b) {
    const FatClaimant& x = walker.member(a);
    const FatClaimant& y = walker.member(b);
    if (x.first != y.first) return x.first < y.first;
    return x.order > y.order;
  });
  // The first pass's walks meet no other member's first cluster, so none reaches into another
  // (it would pass that one's first cluster): their claims serve the second pass alone.
  ClusterClaims claims;
  if (!second_pass.empty())
    for (std::size_t i = 0; i < members.size(); ++i)
      if (!later[i]) claims.add(out(i).walk, static_cast<uint32_t>(i));
  for (const std::size_t i : second_pass) {
    out(i) = walker.walk(i, claims);
    claims.add(out(i).walk, static_cast<uint32_t>(i));
  }
}

}  // namespace

std::vector<FatPlacedFile> place_fat_group(const FatLayout& layout, TBuffer& alloc_reader,
                                           std::span<const FatClaimant> group) {
  std::vector<FatPlacedFile> placed(group.size());
  std::vector<std::size_t> members(group.size());
  std::iota(members.begin(), members.end(), std::size_t{0});
  place_members(layout, alloc_reader, group, members, placed);
  return placed;
}

std::vector<int8_t> rate_fat_files(const FatLayout& layout, TBuffer& alloc_reader,
                                   std::span<const FatClaimant> files,
                                   const std::function<OwnStart(std::size_t)>& own_start) {
  std::vector<int8_t> rating(files.size(), 0);
  const double cluster = static_cast<double>(layout.cluster_bytes());
  if (!(cluster > 0)) return rating;
  std::vector<double> when(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) when[i] = files[i].when;
  const std::vector<std::vector<std::size_t>> groups = recency_groups(when);
  // Each group placed straight from the table into the placements: no copy of its members.
  std::vector<FatPlacedFile> placed(files.size());
  for (const std::vector<std::size_t>& members : groups) place_members(layout, alloc_reader, files, members, placed);
  // Only a file whose clusters meet another's can lose any to it or find an older file's
  // first cluster in its run (that cluster is in the older file's walk, or in the walk of
  // the file that took it from the older one).
  const std::vector<bool> meets =
      owners_that_meet(files.size(), [&](std::size_t i) -> const std::vector<ClusterRun>& { return placed[i].walk; });
  // The files by first cluster, and what each one's first cluster holds (asked once, when a
  // newer file's run reaches it).
  LargeVector<std::pair<uint32_t, std::size_t>> by_first;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (meets[i]) by_first.emplace_back(files[i].first, i);
  std::sort(by_first.begin(), by_first.end());
  std::vector<int8_t> start_state(files.size(), -1);
  const auto state_of = [&](std::size_t i) {
    if (start_state[i] < 0) start_state[i] = static_cast<int8_t>(own_start ? own_start(i) : OwnStart::Unknown);
    return static_cast<OwnStart>(start_state[i]);
  };
  // True when c is the first cluster of a file older than file i that still starts there
  // with its own type's start: file i was written round it. Asked in rising order of c from
  // `it`, which moves along.
  using FirstAt = LargeVector<std::pair<uint32_t, std::size_t>>::const_iterator;
  const auto older_still_there = [&](std::size_t i, uint64_t c, FirstAt& it) {
    while (it != by_first.end() && it->first < c) ++it;
    for (FirstAt at = it; at != by_first.end() && at->first == c; ++at)
      if (files[at->second].when < files[i].when && state_of(at->second) == OwnStart::Own) return true;
    return false;
  };
  ClusterClaims newer;  // what the groups placed so far hold, by file index
  for (const std::vector<std::size_t>& members : groups) {
    LargeVector<std::optional<uint64_t>> round_at(members.size());
    for (std::size_t j = 0; j < members.size(); ++j) {
      const std::size_t i = members[j];
      const FatClaimant& f = files[i];
      const FatPlacedFile& p = placed[i];
      // As the plain rating: n is one more than a size of whole clusters needs.
      const int64_t n = std::max<int64_t>(
          1, static_cast<int64_t>(std::llround(std::floor(static_cast<double>(f.size) / cluster) + 1.0)));
      const int64_t m = static_cast<int64_t>(clusters_needed(layout, f.size));
      int64_t k = 0;
      if (!p.first_lost && !p.walk.empty() && p.walk.front().first == f.first) {
        // The unbroken run from the first cluster, up to the first cluster a newer file holds.
        const uint64_t run = std::min<uint64_t>(p.walk.front().count, static_cast<uint64_t>(m));
        if (!meets[i]) {
          k = static_cast<int64_t>(run);
        } else {
          ClaimCursor held(newer);
          FirstAt at = std::upper_bound(by_first.cbegin(), by_first.cend(),
                                        std::make_pair(f.first, std::numeric_limits<std::size_t>::max()));
          for (uint64_t c = f.first; c < f.first + run && !held.claimed(c); ++c) {
            if (c != f.first && older_still_there(i, c, at)) {
              round_at[j] = c;
              break;
            }
            ++k;
          }
        }
        if (k == m && n > m) {
          const uint64_t after = uint64_t{f.first} + static_cast<uint64_t>(m);
          if (layout.is_data_cluster(after) && layout.fat_entry(alloc_reader, after) == 0) k = n;
        }
      }
      if (k > n) k = n;
      rating[i] = static_cast<int8_t>(std::nearbyint(100.0 * static_cast<double>(k) / static_cast<double>(n)));
    }
    for (std::size_t j = 0; j < members.size(); ++j) {
      const std::size_t i = members[j];
      if (placed[i].first_lost || !meets[i]) continue;
      if (!round_at[j]) {
        newer.add(placed[i].walk, static_cast<uint32_t>(i));
        continue;
      }
      // The older file is still where it starts: this one went round it and holds only the
      // clusters before it.
      for (const ClusterRun& r : placed[i].walk) {
        if (r.first >= *round_at[j]) break;
        newer.add(r.first, std::min<uint64_t>(r.count, *round_at[j] - r.first), static_cast<uint32_t>(i));
      }
    }
  }
  return rating;
}

namespace {
constexpr char kGroupsKey = 0;
}  // namespace

FatPlacedFile placed_walk(Session& s, const FatLayout& layout, TBuffer& alloc_reader, const FoundFileRecord& r) {
  if (r.size <= 0 || layout.cluster_bytes() <= 0) return {};
  const auto date_of = [](const FoundFileRecord& o) { return claim_date(o.created, o.modified); };
  // The members in record order, as the rating placed them.
  return kept_placement<FatPlacedFile>(s, &kGroupsKey, r, date_of, [&](const std::vector<const FoundFileRecord*>& members) {
    std::vector<FatClaimant> group;
    for (const FoundFileRecord* o : members) group.push_back({o->start_cluster, o->size, date_of(*o), o->record_no});
    return place_fat_group(layout, alloc_reader, group);
  });
}

}  // namespace norvex::fat
