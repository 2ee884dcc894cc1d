// Pieces the FAT scan, recovery and wipe share inside the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/cluster_claims.h"
#include "fat/fat_layout.h"
#include "base/feedback.h"
#include "base/scan_results.h"
#include "base/session.h"
#include "volume/tbuffer.h"

namespace norvex::fat {

// The boot sector copy every operation reads right after its first reader is usable. A
// read that delivers nothing leaves all fields 0.
BootSectorCopy read_boot_sector_copy(TBuffer& reader);

// Share (0-100) of the n = size div cluster + 1 clusters from first_cluster on that the
// allocation table shows free in one unbroken run. Logs and gives 0 when the boot sector's
// bytes per sector or sectors per cluster is 0.
int8_t CheckRecoveryQuality(const FatLayout& layout, TBuffer& alloc_reader, Feedback& fb, uint32_t first_cluster,
                            int64_t size);

// A deleted file as the placement sees it: its first cluster, size, the date it was last
// written (see claim_date) and its place in the scan's order.
struct FatClaimant {
  uint32_t first = 0;
  int64_t size = 0;
  double when = 0;
  uint32_t order = 0;
};

// Where the restore of a deleted file takes its clusters: `walk` from the first cluster on,
// as far as it could be placed (the restore goes on past it as before); empty with
// first_lost when the first cluster is in use or given to another file.
struct FatPlacedFile {
  std::vector<ClusterRun> walk;
  bool first_lost = false;
};

// Places deleted files of equal dates (one group of a volume): first those whose run of free
// clusters holds no other member's first cluster, then the rest by first cluster. Each walk
// takes the free clusters after the first one, skipping those another member claimed before
// and the other members' first clusters. A file alone in its group walks as the plain
// free-cluster walk does.
std::vector<FatPlacedFile> place_fat_group(const FatLayout& layout, TBuffer& alloc_reader,
                                           std::span<const FatClaimant> group);

// What the first cluster of a deleted file holds, by the type its name gives: the start of
// that type, something else, or no type to tell by.
enum class OwnStart { Unknown, Own, Foreign };

// The ratings of a volume's deleted files (0-100, in the order given): as CheckRecoveryQuality,
// with the clusters that a more recently written deleted file claims counted as in use. The
// files are placed group by group, the most recent first.
//
// A newer file whose run of free clusters reaches the first cluster of an older deleted file
// was written either over it (the older file was gone by then) or round it (it was still
// there, and was deleted later). FAT keeps no deletion time; the older file's first cluster
// tells when its name gives a type (own_start, asked only for files a newer run reaches): its
// own start says the newer file went round it, and the newer file then neither counts that
// cluster and those after it nor claims them from the older one. Otherwise the newer file is
// taken to have written over it.
std::vector<int8_t> rate_fat_files(const FatLayout& layout, TBuffer& alloc_reader,
                                   std::span<const FatClaimant> files,
                                   const std::function<OwnStart(std::size_t)>& own_start = {});

// The placed walk of record r, from the records of r's drive that share its date (kept for
// the rest of a batch in s.run).
FatPlacedFile placed_walk(Session& s, const FatLayout& layout, TBuffer& alloc_reader, const FoundFileRecord& r);

// The date a deleted file was last written to the volume: the later of its two dates (a copy
// keeps the source's modification date but is created anew).
inline double claim_date(double created, double modified) { return created > modified ? created : modified; }

// Upper-case form of a lower-case drive letter.
char upper_letter(char letter);

}  // namespace norvex::fat
