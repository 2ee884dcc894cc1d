// Placement of a volume's deleted exFAT files among its free clusters. A file without a FAT
// chain lies in one run, and a chain that is still whole names every cluster: those are
// certain. A file whose chain was cleared when it was deleted keeps only its first cluster;
// the rest is guessed as the free clusters after it. Files written at the same time are
// placed together: the certain ones first, then those whose guess meets no other file's
// first cluster, then the rest in first-cluster order, each guess stepping over what the
// others hold. Newer files then keep the clusters older ones were rated on.
#include <algorithm>
#include <cmath>

#include "base/kept_placements.h"
#include "exfat/exfat.h"
#include "exfat/exfat_engine.h"
#include "volume/tbuffer.h"

namespace norvex::exfat {

namespace {

// Clusters a guess looks at past the ones it takes before it gives up: a file far before a
// long stretch of clusters in use must not make the placement read the whole bitmap.
constexpr uint64_t kWalkSlack = 65536;

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

class GroupPlacer {
 public:
  GroupPlacer(const ExfatLayout& layout, TBuffer& fat_reader, TBuffer& bitmap_reader,
              const std::vector<ExfatClaimant>& group)
      : layout_(layout), fat_reader_(fat_reader), bitmap_reader_(bitmap_reader), group_(group),
        firsts_(firsts_of(group)) {}

  uint64_t needed(const ExfatClaimant& f) const {
    return std::min<uint64_t>(std::max<uint64_t>(1, ceil_div(f.size, layout_.cluster_bytes())), layout_.cluster_count());
  }
  bool is_free(uint64_t c) const { return !layout_.in_use(bitmap_reader_, c); }

  // The certain part of file i: its run (NoFatChain) or its chain while each next cluster is
  // a free data cluster not met before. `whole` tells whether it covers the file.
  ExfatPlacedFile certain(std::size_t i, bool& whole) const {
    const ExfatClaimant& f = group_[i];
    ExfatPlacedFile out;
    const uint64_t n = needed(f);
    whole = false;
    if (!layout_.is_data_cluster(f.first) || !is_free(f.first)) {
      out.first_lost = true;
      return out;
    }
    if (f.no_fat_chain) {
      for (uint64_t k = 0; k < n; ++k)
        if (is_free(uint64_t{f.first} + k)) append_cluster(out.walk, uint64_t{f.first} + k);
      whole = true;
      out.exact = n;
      return out;
    }
    ClusterSet taken(layout_.cluster_count());
    taken.insert(f.first);
    append_cluster(out.walk, f.first);
    uint64_t c = f.first;
    uint64_t k = 1;
    while (k < n) {
      const uint32_t v = layout_.fat_entry(fat_reader_, c);
      if (!layout_.is_data_cluster(v) || !is_free(v) || !taken.insert(v)) break;
      c = v;
      append_cluster(out.walk, c);
      ++k;
    }
    out.exact = k;
    whole = k == n;
    return out;
  }

  // True when the plain free-cluster guess after the certain part meets another member's
  // first cluster.
  bool meets_other_first(std::size_t i, const ExfatPlacedFile& p) const {
    const ExfatClaimant& f = group_[i];
    if (firsts_.shared(i)) return true;
    uint64_t taken = run_clusters(p.walk);
    const uint64_t n = needed(f);
    uint64_t c = p.walk.back().first + p.walk.back().count - 1;
    FirstClusters::Cursor firsts = cursor_after(i, c);
    for (uint64_t looked = 0; taken < n && looked < n + kWalkSlack; ++looked) {
      ++c;
      if (!layout_.is_data_cluster(c)) return false;
      if (!is_free(c)) continue;
      if (firsts.starts(c)) return true;
      ++taken;
    }
    return false;
  }

  // The guess after the certain part: free clusters no other file holds and that start no
  // other file of the group.
  void guess(std::size_t i, ExfatPlacedFile& p, const ClusterClaims& claims) const {
    const ExfatClaimant& f = group_[i];
    if (claims.owner(f.first)) {
      p.walk.clear();
      p.first_lost = true;
      return;
    }
    const uint64_t n = needed(f);
    uint64_t taken = run_clusters(p.walk);
    uint64_t c = p.walk.back().first + p.walk.back().count - 1;
    FirstClusters::Cursor firsts = cursor_after(i, c);
    ClaimCursor claimed(claims);
    for (uint64_t looked = 0; taken < n && looked < n + kWalkSlack; ++looked) {
      ++c;
      if (!layout_.is_data_cluster(c)) break;
      if (!is_free(c) || claimed.claimed(c) || firsts.starts(c)) continue;
      append_cluster(p.walk, c);
      ++taken;
    }
  }

 private:
  const ExfatLayout& layout_;
  TBuffer& fat_reader_;
  TBuffer& bitmap_reader_;
  const std::vector<ExfatClaimant>& group_;
  FirstClusters firsts_;

  // A cursor over the members' first clusters for the clusters after c, where the walk of
  // member i stands (a chain may have led it back before its first cluster).
  FirstClusters::Cursor cursor_after(std::size_t i, uint64_t c) const {
    return c >= group_[i].first ? firsts_.after(i) : firsts_.from(c + 1);
  }

  static FirstClusters firsts_of(const std::vector<ExfatClaimant>& group) {
    std::vector<uint64_t> firsts;
    firsts.reserve(group.size());
    for (const ExfatClaimant& f : group) firsts.push_back(f.first);
    return FirstClusters(firsts);
  }
};

}  // namespace

std::vector<ExfatPlacedFile> place_exfat_group(const ExfatLayout& layout, TBuffer& fat_reader, TBuffer& bitmap_reader,
                                               const std::vector<ExfatClaimant>& group) {
  std::vector<ExfatPlacedFile> placed(group.size());
  GroupPlacer placer(layout, fat_reader, bitmap_reader, group);
  std::vector<std::size_t> first_pass;
  std::vector<std::size_t> second_pass;
  std::vector<std::size_t> certain_ones;
  for (std::size_t i = 0; i < group.size(); ++i) {
    bool whole = false;
    placed[i] = placer.certain(i, whole);
    if (placed[i].first_lost) continue;
    if (whole) {
      certain_ones.push_back(i);
      continue;
    }
    (group.size() > 1 && placer.meets_other_first(i, placed[i]) ? second_pass : first_pass).push_back(i);
  }
  if (first_pass.empty() && second_pass.empty()) return placed;  // nothing to guess
  // What is certain is claimed before any guess.
  ClusterClaims claims;
  for (const std::size_t i : certain_ones) claims.add(placed[i].walk, static_cast<uint32_t>(i));
  // Of two files with the same first cluster, the later entry is taken as the later file.
  std::stable_sort(second_pass.begin(), second_pass.end(), [&](std::size_t a, std::size_t b) {
    if (group[a].first != group[b].first) return group[a].first < group[b].first;
    return group[a].order > group[b].order;
  });
  for (const auto* pass : {&first_pass, &second_pass}) {
    for (const std::size_t i : *pass) {
      placer.guess(i, placed[i], claims);
      if (!placed[i].first_lost) claims.add(placed[i].walk, static_cast<uint32_t>(i));
    }
  }
  return placed;
}

std::vector<ClusterRun> rated_clusters(const ExfatPlacedFile& p) {
  // The certain clusters count, and after them the guessed ones while each follows the one
  // before: a gap in the guess is a guess about where the file went on. Inside a run every
  // cluster follows the one before, so only a run's start can end the count.
  std::vector<ClusterRun> out;
  if (p.first_lost) return out;
  uint64_t k = 0;  // clusters taken
  for (const ClusterRun& r : p.walk) {
    if (r.count == 0) continue;
    const bool follows = !out.empty() && out.back().first + out.back().count == r.first;
    if (k >= p.exact && !out.empty() && !follows) return out;
    if (follows) out.back().count += r.count;
    else out.push_back(r);
    k += r.count;
  }
  return out;
}

void rate_exfat_files(const ExfatLayout& layout, TBuffer& fat_reader, TBuffer& bitmap_reader,
                      std::deque<ExfatRated>& files) {
  std::vector<double> when(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) when[i] = files[i].when;
  const std::vector<std::vector<std::size_t>> groups = recency_groups(when);
  for (const std::vector<std::size_t>& members : groups) {
    std::vector<ExfatClaimant> group;
    std::vector<std::size_t> index;
    for (const std::size_t i : members) {
      if (files[i].size == 0) continue;
      group.push_back({files[i].first, files[i].size, files[i].no_fat_chain, files[i].order});
      index.push_back(i);
    }
    const std::vector<ExfatPlacedFile> placed = place_exfat_group(layout, fat_reader, bitmap_reader, group);
    for (std::size_t j = 0; j < group.size(); ++j) {
      ExfatRated& f = files[index[j]];
      f.counted = rated_clusters(placed[j]);
      if (!placed[j].first_lost && run_clusters(placed[j].walk) != run_clusters(f.counted)) f.claimed = placed[j].walk;
      const uint64_t n = rated_cluster_count(layout, f.size);
      const uint64_t k = std::min(n, run_clusters(f.counted));
      f.quality = static_cast<int8_t>(std::nearbyint(100.0 * static_cast<double>(k) / static_cast<double>(n)));
    }
  }
  rate_against_newer(layout, files, &groups);
}

namespace {
constexpr char kGroupsKey = 0;
}  // namespace

ExfatPlacedFile placed_walk(Session& s, const ExfatLayout& layout, TBuffer& entry_reader, TBuffer& fat_reader,
                            TBuffer& bitmap_reader, const FoundFileRecord& r) {
  if (r.size <= 0) return {};
  const auto date_of = [](const FoundFileRecord& o) { return std::max(o.created, o.modified); };
  return kept_placement<ExfatPlacedFile>(s, &kGroupsKey, r, date_of, [&](const std::vector<const FoundFileRecord*>& members) {
    std::vector<ExfatClaimant> group;
    for (const FoundFileRecord* o : members) {
      // The scan read NoFatChain from the entry set; it is read again from there.
      bool no_fat_chain = false;
      if (const auto set = locate_set(layout, entry_reader, fat_reader, *o)) no_fat_chain = set->set.no_fat_chain();
      group.push_back({o->start_cluster, static_cast<uint64_t>(o->size), no_fat_chain, o->record_no});
    }
    return place_exfat_group(layout, fat_reader, bitmap_reader, group);
  });
}

RestoreWalk::RestoreWalk(Session& s, const ExfatLayout& layout, TBuffer& entry_reader, TBuffer& fat_reader,
                         TBuffer& bitmap_reader, const FoundFileRecord& r, bool no_fat_chain)
    : layout_(layout), bitmap_reader_(bitmap_reader), walk_(layout, fat_reader, bitmap_reader, r.start_cluster, no_fat_chain) {
  if (no_fat_chain) return;
  const ExfatPlacedFile p = placed_walk(s, layout, entry_reader, fat_reader, bitmap_reader, r);
  if (p.first_lost || p.exact >= run_clusters(p.walk)) return;
  for (const ClusterRun& run : p.walk)
    for (uint64_t c = run.first; c < run.first + run.count; ++c) placed_.push_back(static_cast<uint32_t>(c));
}

uint32_t RestoreWalk::next() {
  if (placed_next_ < placed_.size()) return last_ = placed_[placed_next_++];
  if (placed_.empty()) return walk_.next();
  // Past the placement: the next free cluster, or the neighbour when none is left.
  uint64_t c = layout_.next_free(bitmap_reader_, last_);
  if (c == 0) c = uint64_t{last_} + 1;
  return last_ = layout_.is_data_cluster(c) ? static_cast<uint32_t>(c) : 0;
}

}  // namespace norvex::exfat
