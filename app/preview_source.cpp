#include <algorithm>
#include <cctype>

#include "main_window.h"
#include "recovery/file_start.h"
#include "types/catalogue.h"

namespace norvex::gui {

namespace {

// A picture is decoded whole: up to this much of it is read. Anything else shows at most its
// first 64 KiB as text.
constexpr std::size_t kPictureBytes = std::size_t{16} << 20;

bool is_picture(std::string_view name) {
  std::string ext(file_extension(name));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::toupper(c); });
  return ext == ".JPG" || ext == ".JPEG" || ext == ".PNG" || ext == ".GIF" || ext == ".BMP";
}

}  // namespace

PreviewBytes read_preview_bytes(Session& session, const FoundFileRecord& record) {
  const std::size_t limit = is_picture(record.name) ? kPictureBytes : kPreviewTextBytes;
  FileStart start = read_file_start(session, record, limit);
  PreviewBytes out;
  out.readable = start.readable;
  out.bytes = std::move(start.bytes);
  out.name = record.name;
  return out;
}

}  // namespace norvex::gui
