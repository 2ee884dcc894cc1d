// A byte count as the short text the file list and the totals show.
#pragma once

#include <cstdint>
#include <string>

namespace norvex {

// From 1000000 bytes up: megabytes (a decimal million) with two decimals and " Mb"; below
// 1024 (negative counts included): the plain number and " b"; between: kilobytes (1024
// bytes) with no decimals and " Kb". Fractions round half up. The decimal separator is the
// one of the C library's current locale.
std::string size_text(int64_t n);

}  // namespace norvex
