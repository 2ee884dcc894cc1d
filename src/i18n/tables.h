// The language tables compiled into the binary (generated from tables/*.txt at build time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace norvex {

struct EmbeddedTable {
  int32_t base;  // LanguageBase, from the file name "<base>-<language>.txt"
  const unsigned char* bytes;
  std::size_t size;
};

const std::vector<EmbeddedTable>& embedded_tables();

}  // namespace norvex
