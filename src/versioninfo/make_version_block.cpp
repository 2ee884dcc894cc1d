// Build-time tool: writes a C++ source holding the program's version block, made from the
// project's name, maker and version given on the command line.
//   make_version_block OUT.cpp PRODUCT COMPANY DESCRIPTION VERSION
// VERSION is "major.minor.patch" or "major.minor.patch.build".
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "versioninfo/version_block_writer.h"

namespace {

bool parse_version(const std::string& text, norvex::VersionFields& f) {
  unsigned long parts[4] = {0, 0, 0, 0};
  std::istringstream in(text);
  std::string item;
  int count = 0;
  while (std::getline(in, item, '.')) {
    if (count == 4 || item.empty() || item.find_first_not_of("0123456789") != std::string::npos ||
        item.size() > 5) {
      return false;
    }
    parts[count] = std::stoul(item);
    if (parts[count] > 0xFFFF) return false;
    ++count;
  }
  if (count < 3) return false;
  f.major = static_cast<uint16_t>(parts[0]);
  f.minor = static_cast<uint16_t>(parts[1]);
  f.patch = static_cast<uint16_t>(parts[2]);
  f.build = static_cast<uint16_t>(parts[3]);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: make_version_block OUT.cpp PRODUCT COMPANY DESCRIPTION VERSION\n";
    return 2;
  }
  norvex::VersionFields f;
  f.product_name = argv[2];
  f.company_name = argv[3];
  f.file_description = argv[4];
  f.version_text = argv[5];
  f.internal_name = "norvex";
  f.copyright = "Copyright (C) " + std::string(argv[3]);
  if (!parse_version(f.version_text, f)) {
    std::cerr << "make_version_block: bad version \"" << f.version_text << "\"\n";
    return 2;
  }
  const std::vector<uint8_t> block = norvex::encode_version_node(norvex::standard_version_root(f));

  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << "// Generated at build time by make_version_block; do not edit.\n"
         "#include \"versioninfo/version_info.h\"\n\n"
         "namespace norvex {\n"
         "namespace {\n"
         "alignas(4) const uint8_t kProgramVersionBlock[] = {";
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (i % 16 == 0) out << "\n   ";
    char hex[8];
    std::snprintf(hex, sizeof hex, " 0x%02X,", block[i]);
    out << hex;
  }
  out << "\n};\n"
         "}  // namespace\n\n"
         "std::span<const uint8_t> program_version_block() { return kProgramVersionBlock; }\n\n"
         "}  // namespace norvex\n";
  out.close();
  if (!out) {
    std::cerr << "make_version_block: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
