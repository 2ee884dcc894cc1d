// The exFAT scan's I/O floor: reads the bytes a scan of the volume must read (the boot
// sector, the FAT, the allocation bitmap and every folder cluster the walk visits), listed
// by exfat_bench.sh as "offset length" lines, with one pread each. Prints the bytes read.
//
//   norvex_exfat_floor IMAGE RANGES
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: norvex_exfat_floor IMAGE RANGES\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  std::FILE* ranges = std::fopen(argv[2], "r");
  if (fd < 0 || ranges == nullptr) return 1;
  std::vector<unsigned char> buffer;
  unsigned long long offset = 0, length = 0, total = 0;
  while (std::fscanf(ranges, "%llu %llu", &offset, &length) == 2) {
    if (buffer.size() < length) buffer.resize(length);
    const ssize_t got = ::pread(fd, buffer.data(), length, static_cast<off_t>(offset));
    if (got > 0) total += static_cast<unsigned long long>(got);
  }
  std::fclose(ranges);
  ::close(fd);
  std::printf("%llu\n", total);
  return 0;
}
