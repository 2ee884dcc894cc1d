// norvex_fat_floor IMAGE: the reads of a FAT scan's I/O floor (see fat_floor_walk.h), once, in
// a process of its own, so that it can be timed beside norvex-cli scan on equal terms.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "fat_floor_walk.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: norvex_fat_floor IMAGE\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  const int64_t clusters = norvex::bench::fat_floor_walk(fd);
  ::close(fd);
  if (clusters < 0) {
    std::fprintf(stderr, "%s: not readable as FAT16 or FAT32\n", argv[1]);
    return 1;
  }
  std::printf("%lld directory clusters read\n", static_cast<long long>(clusters));
  return 0;
}
