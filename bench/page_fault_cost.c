// The cost of a page fault on this machine: touches fresh anonymous 4 KiB pages one by one, then
// the same number of pages inside memory advised onto huge pages, and prints the time per page.
// On the virtual machines these benchmarks run on a fault costs 15-20 us, which makes the
// fresh memory a scan touches a large part of its time.
//   cc -O2 bench/page_fault_cost.c -o /tmp/page_fault_cost && /tmp/page_fault_cost
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <time.h>

static double touch(char* p, size_t pages) {
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  for (size_t i = 0; i < pages; ++i) p[i * 4096] = 1;
  clock_gettime(CLOCK_MONOTONIC, &b);
  return ((double)(b.tv_sec - a.tv_sec) * 1e9 + (double)(b.tv_nsec - a.tv_nsec)) / 1e3 / (double)pages;
}

int main(void) {
  const size_t pages = 20000, huge = (size_t)2 << 20, bytes = pages * 4096;
  char* small = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  char* raw = mmap(NULL, bytes + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (small == MAP_FAILED || raw == MAP_FAILED) return 1;
  char* big = (char*)(((uintptr_t)raw + huge - 1) & ~(uintptr_t)(huge - 1));
  madvise(big, bytes, MADV_HUGEPAGE);
  printf("4 KiB pages: %.2f us a page\n", touch(small, pages));
  printf("huge pages:  %.2f us a 4 KiB page\n", touch(big, pages));
  return 0;
}
