/*
 * Turns a glyph or a catalogue type number into a QIcon, loading each SVG from the program's
 * resources on first request. type_icon only picks a glyph; icon builds the picture and caches
 * whatever it got, so the resources must be registered before the first call.
 */
#include "icons.h"

#include <QHash>

namespace norvex::gui {

namespace {

const char* file_of(Glyph g) {
  switch (g) {
    case Glyph::Computer: return "computer";
    case Glyph::Drive: return "drive";
    case Glyph::Folder: return "folder";
    case Glyph::DeletedFolder: return "folder-deleted";
    case Glyph::File: return "file";
    case Glyph::Scan: return "scan";
    case Glyph::Undelete: return "undelete";
    case Glyph::Filter: return "filter";
    case Glyph::Stop: return "stop";
    case Glyph::Refresh: return "refresh";
    case Glyph::OpenImage: return "open-image";
    case Glyph::Picture: return "picture";
    case Glyph::Media: return "media";
    case Glyph::Archive: return "archive";
    case Glyph::Program: return "program";
    case Glyph::Document: return "document";
  }
  // The switch has no default, so a compiler can warn about an enumerator without a name; this
  // line serves values outside the enum.
  return "file";
}

}  // namespace

QIcon icon(Glyph g) {
  static QHash<int, QIcon> cache;
  const int key = static_cast<int>(g);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.insert(key, QIcon(QString(":/icons/%1.svg").arg(file_of(g))));
  return *it;
}

QIcon type_icon(uint16_t id) {
  // Catalogue ids: 1-16 and 66 pictures and drawings, 53-61 sound and video, 47-52 archives,
  // 67 programs, 17-46 and 63-64 documents of all kinds, 65 everything else.
  if ((id >= 1 && id <= 16) || id == 66) return icon(Glyph::Picture);
  if (id >= 53 && id <= 61) return icon(Glyph::Media);
  if (id >= 47 && id <= 52) return icon(Glyph::Archive);
  if (id == 67) return icon(Glyph::Program);
  if ((id >= 17 && id <= 46) || id == 63 || id == 64) return icon(Glyph::Document);
  // Also takes 0, 62 and ids from 68 up, which no test above matches.
  return icon(Glyph::File);
}

}  // namespace norvex::gui
