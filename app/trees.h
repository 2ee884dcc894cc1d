// The Folders tree and the Types tree: built from the folder lists the engines collected and
// from the type catalogue's counts. Each node says which part of the list it stands for; the
// window turns that into a set_folder_filter call.
#pragma once

#include <QTreeWidget>
#include <cstdint>

#include "i18n/ui_text.h"
#include "base/scan_results.h"
#include "types/catalogue.h"

namespace norvex::gui {

// What a tree node selects: a folder of a drive (folder id and letter), or a type (0 = all).
struct ViewChoice {
  uint32_t folder = 0;
  char letter = 0;
  uint16_t type = 0;
};

// The Folders tree: cleared to its root, "My Computer".
void reset_folder_tree(QTreeWidget* tree, const UiText& ui);
// A node for a scanned drive under the root ("C:\"), added before the drive is scanned.
QTreeWidgetItem* add_drive_node(QTreeWidget* tree, const DriveInfo& drive);
// The drive's folders below its node: those whose parent is the root folder (id 5) first,
// then each folder's own subfolders. Folders whose chain of parents never reaches the root
// are left out; a folder is added once, whatever loops the folder list holds.
void add_folder_nodes(QTreeWidgetItem* drive_node, const DriveInfo& drive);
// After the scan: the root opened one level and every level sorted by caption.
void finish_folder_tree(QTreeWidget* tree);

// The Types tree: the root, then one node per catalogue type with files, "Name (count)".
void draw_types(QTreeWidget* tree, const TypeCatalogue& catalogue, const UiText& ui);

// The selection a node of either tree stands for; the root (or no node) selects everything.
ViewChoice folder_choice(const QTreeWidgetItem* node);
ViewChoice type_choice(const QTreeWidgetItem* node);

}  // namespace norvex::gui
