// Pieces the exFAT scan, recovery and wipe share inside the engine.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "exfat/exfat_layout.h"
#include "base/cluster_claims.h"
#include "base/scan_results.h"
#include "base/session.h"

namespace norvex {
class TBuffer;
}

namespace norvex::exfat {

// Clusters a file of `size` bytes is rated on.
uint64_t rated_cluster_count(const ExfatLayout& layout, uint64_t size);

// A rated deleted file of a volume: its rating, the clusters counted for it, its size, the
// date it was last written (the later of its two dates), where it starts, whether it lies in
// one run (NoFatChain) and its place in the scan's order.
struct ExfatRated {
  int8_t quality = 0;
  uint64_t size = 0;
  double when = 0;
  std::vector<ClusterRun> counted;
  // Every cluster its recovery takes from its placement, guesses past a gap included: what a
  // newer file holds against older ones. Empty: `counted`.
  std::vector<ClusterRun> claimed;
  uint32_t first = 0;
  bool no_fat_chain = false;
  uint32_t order = 0;
};

// A deleted file as the placement sees it.
struct ExfatClaimant {
  uint32_t first = 0;
  uint64_t size = 0;
  bool no_fat_chain = false;
  uint32_t order = 0;
};
// Where a deleted file's clusters are taken from: `walk` in recovery order, its first `exact`
// clusters certain (its run or its FAT chain), the rest guessed among the free clusters;
// first_lost when its first cluster is in use or another file's.
struct ExfatPlacedFile {
  std::vector<ClusterRun> walk;
  uint64_t exact = 0;
  bool first_lost = false;
};
// Places the deleted files of one date together (see exfat_placement.cpp).
std::vector<ExfatPlacedFile> place_exfat_group(const ExfatLayout& layout, TBuffer& fat_reader, TBuffer& bitmap_reader,
                                               const std::vector<ExfatClaimant>& group);
// The clusters a placed file is rated on: the certain ones, then the guessed ones while they
// follow each other.
std::vector<ClusterRun> rated_clusters(const ExfatPlacedFile& p);
// Rates a volume's deleted files: each date's files placed together, then the newer files'
// clusters taken from the older ones (rate_against_newer).
void rate_exfat_files(const ExfatLayout& layout, TBuffer& fat_reader, TBuffer& bitmap_reader,
                      std::deque<ExfatRated>& files);
// The placement of a listed file as its scan rated it, for its recovery: the file's date
// group placed again (kept for the rest of a batch of restores in s.run).
ExfatPlacedFile placed_walk(Session& s, const ExfatLayout& layout, TBuffer& entry_reader, TBuffer& fat_reader,
                            TBuffer& bitmap_reader, const FoundFileRecord& r);
// The clusters a listed file's restore reads, in order: its FAT chain or consecutive run
// (NoFatChain) while that holds; for a file whose chain gives out, the clusters the scan
// placed it on (stepping over those of the files placed with it), then the free clusters
// after the last of them. The content search leaves out exactly these clusters.
class RestoreWalk {
 public:
  RestoreWalk(Session& s, const ExfatLayout& layout, TBuffer& entry_reader, TBuffer& fat_reader, TBuffer& bitmap_reader,
              const FoundFileRecord& r, bool no_fat_chain);
  // The next cluster, or 0 when the heap has run out.
  uint32_t next();

 private:
  const ExfatLayout& layout_;
  TBuffer& bitmap_reader_;
  ClusterWalk walk_;
  std::vector<uint32_t> placed_;
  std::size_t placed_next_ = 0;
  uint32_t last_ = 0;
};
// Lowers the ratings of files whose counted clusters a more recently written deleted file
// claims: those clusters hold the newer file's bytes. The newest files keep theirs.
// `groups`: the files' recency_groups when the caller has them already.
void rate_against_newer(const ExfatLayout& layout, std::deque<ExfatRated>& files,
                        const std::vector<std::vector<std::size_t>>* groups = nullptr);

// Where a listed file's entry set lies now: the byte position of each of its entries and the
// set decoded from them. A set that crosses the end of a folder cluster goes on either in
// the cluster the FAT names or, in a folder without a FAT chain, in the next one; the
// continuation whose entries make a set of the recorded file (checksum first) is taken.
struct PlacedSet {
  FileSet set;
  std::vector<int64_t> positions;  // one per entry of the set, in order
  std::vector<uint8_t> bytes;      // the entries as read
};
std::optional<PlacedSet> locate_set(const ExfatLayout& layout, TBuffer& entry_reader, TBuffer& fat_reader,
                                    const FoundFileRecord& r);

// True when the set is the one the record was made from: same first cluster, length and name.
bool set_matches(const FileSet& set, const FoundFileRecord& r);

char upper_letter(char letter);

}  // namespace norvex::exfat
