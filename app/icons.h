// The window's pictures: small SVG glyphs of our own, compiled into the program.
#pragma once

#include <QIcon>
#include <cstdint>

namespace norvex::gui {

enum class Glyph {
  Computer, Drive, Folder, DeletedFolder, File, Scan, Undelete, Filter, Stop, Refresh, OpenImage,
  Picture, Media, Archive, Program, Document,
};

QIcon icon(Glyph g);
// The picture of a catalogue type in the Types tree, by the kind of file it holds.
QIcon type_icon(uint16_t type_id);

}  // namespace norvex::gui
