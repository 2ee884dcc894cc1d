// The built-in file type catalogue: 68 kinds of file, the extension rows that map an upper-case
// extension to a kind, and the number of found files of each kind after the last count.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norvex {

struct TypeEntry {
  uint16_t type_id = 0;  // equal to the entry's position in the catalogue
  std::string_view type_name;
  int32_t file_count = 0;
};

struct ExtensionRow {
  std::string_view extension;  // with its leading dot, upper case; empty for "no extension"
  uint16_t type_id = 0;
};

inline constexpr std::size_t kTypeCount = 68;
inline constexpr std::size_t kExtensionRowCount = 116;
// Files whose extension is in no row, and files without an extension, belong to this type.
inline constexpr uint16_t kOtherFilesType = 65;
// Extensions are compared on their first five characters only (the dot counts as one).
inline constexpr std::size_t kExtensionCompareLength = 5;

// The constant catalogue data: types in id order, rows in row order (row 1 first).
std::span<const TypeEntry, kTypeCount> catalogue_types();
std::span<const ExtensionRow, kExtensionRowCount> catalogue_rows();

// The extension of a file name as the catalogue takes it: from the last "." to the end, the
// dot included; empty when the name has no dot.
std::string_view file_extension(std::string_view name);

// A types tree caption: the type's name, then its file count in brackets, such as
// "MS Word Documents (12)".
std::string type_caption(const TypeEntry& type);

class TypeCatalogue {
 public:
  TypeCatalogue() { load_catalogue(); }

  // Refills the types from the constant data; every file_count becomes 0.
  void load_catalogue();

  // The type id of a file extension (as file_extension gives it): upper-cased, cut to five
  // characters and compared exactly with the rows in row order; the first equal row wins.
  // kOtherFilesType when no row is equal.
  uint16_t find_type(std::string_view ext) const;

  const std::vector<TypeEntry>& types() const { return types_; }
  // Counts kept for the types tree; ids outside the catalogue are ignored.
  void add_file(uint16_t type_id);
  void remove_file(uint16_t type_id);
  int32_t file_count(uint16_t type_id) const;

  // The types holding at least one file, in catalogue order: the nodes of the types tree.
  std::vector<TypeEntry> types_with_files() const;

 private:
  std::vector<TypeEntry> types_;
  // Extension -> type of its first row, so a look-up costs one hash probe, not a row walk.
  std::unordered_map<std::string_view, uint16_t> first_row_type_;
};

}  // namespace norvex
