#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <string>

#include "recovery/size_text.h"
#include "support/test_support.h"

namespace norvex {
namespace {

TEST(SizeText, UnitBoundaries) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 b"},
      {1023, "1023 b"},
      {-5, "-5 b"},
      {-2000000, "-2000000 b"},  // negative counts are always plain bytes
      {1024, "1 Kb"},
      {1535, "1 Kb"},
      {1536, "2 Kb"},            // halves round up
      {1600, "2 Kb"},
      {999999, "977 Kb"},        // the kilobyte is 1024 bytes ...
      {1000000, "1.00 Mb"},      // ... the megabyte a decimal million
      {1004999, "1.00 Mb"},
      {1005000, "1.01 Mb"},
      {1500000, "1.50 Mb"},
      {1999999, "2.00 Mb"},
      {3000000000, "3000.00 Mb"},
      {INT64_MAX, "9223372036854.78 Mb"},
  };
  for (auto [n, text] : cases) EXPECT_EQ(size_text(n), text) << n;
}

// Makes a locale whose decimal separator is a comma, from the system's locales or, when none
// is installed, compiled into a temporary folder. Returns false when neither works.
bool use_comma_locale(const test::TempDir& dir) {
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE.utf8"})
    if (std::setlocale(LC_NUMERIC, name) != nullptr) return true;
  const auto source = dir / "comma";
  std::ofstream(source) << "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \"\"\ngrouping -1\nEND LC_NUMERIC\n";
  const std::string cmd = "localedef -c -i '" + source.string() + "' -f UTF-8 '" + (dir / "xx_XX.UTF-8").string() +
                          "' >/dev/null 2>&1";
  (void)std::system(cmd.c_str());  // warns (and exits non-zero) about the categories it lacks
  setenv("LOCPATH", dir.path().c_str(), 1);
  const bool ok = std::setlocale(LC_NUMERIC, "xx_XX.UTF-8") != nullptr;
  unsetenv("LOCPATH");
  return ok;
}

TEST(SizeText, UsesTheLocaleDecimalSeparator) {
  test::TempDir dir;
  if (!use_comma_locale(dir)) GTEST_SKIP() << "no locale with a decimal comma can be made here";
  const std::string one_and_a_half = size_text(1500000);
  const std::string kilobytes = size_text(1600);
  std::setlocale(LC_NUMERIC, "C");
  EXPECT_EQ(one_and_a_half, "1,50 Mb");
  EXPECT_EQ(kilobytes, "2 Kb");
  EXPECT_EQ(size_text(1500000), "1.50 Mb");
}

}  // namespace
}  // namespace norvex
