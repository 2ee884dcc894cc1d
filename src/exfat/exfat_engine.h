// Pieces the exFAT scan, recovery and wipe share inside the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exfat/exfat_layout.h"
#include "base/cluster_claims.h"
#include "base/scan_results.h"

namespace norvex {
class TBuffer;
}

namespace norvex::exfat {

// Share (0-100) of a file's clusters that the bitmap shows free. A NoFatChain file's
// clusters are known exactly and each is counted. Otherwise the clusters of its FAT chain
// are counted while the chain looks like the file's, and past that, as on FAT, the unbroken
// run of free clusters after the last one.
// `counted`, when given, receives the clusters counted free, in order.
int8_t rate_file(const ExfatLayout& layout, TBuffer& fat_reader, TBuffer& bitmap_reader, uint32_t first_cluster,
                 uint64_t size, bool no_fat_chain, std::vector<ClusterRun>* counted = nullptr);

// A rated deleted file of a volume: its rating, the clusters rate_file counted for it, its
// size and the date it was last written (the later of its two dates).
struct ExfatRated {
  int8_t quality = 0;
  uint64_t size = 0;
  double when = 0;
  std::vector<ClusterRun> counted;
};
// Lowers the ratings of files whose counted clusters a more recently written deleted file
// also counts: those clusters hold the newer file's bytes. The newest files keep theirs.
void rate_against_newer(const ExfatLayout& layout, std::vector<ExfatRated>& files);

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
