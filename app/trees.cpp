/*
 * Fills two tree widgets with drive, folder and type nodes and turns a chosen node back into a
 * filter. Nodes keep their kind and, where they have them, a drive letter and an id in item data,
 * which the choice functions read instead of the caption. For folders the order is reset, drive
 * node, folder nodes, then sorting.
 */
#include "trees.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "icons.h"
#include "recovery/table_view.h"

namespace norvex::gui {

namespace {

enum Role { kKindRole = Qt::UserRole, kLetterRole, kIdRole };
// kRootNode is 0, which is also what toInt() gives for an item without kKindRole, so such an item
// selects everything.
enum Kind { kRootNode, kDriveNode, kFolderNode, kTypeNode };

QString u8(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QTreeWidgetItem* add_root(QTreeWidget* tree, const UiText& ui) {
  // clear() deletes the old items, so node pointers taken from this tree earlier must not be used
  // afterwards.
  tree->clear();
  auto* root = new QTreeWidgetItem(tree);
  root->setText(0, u8(ui(10)));
  root->setIcon(0, icon(Glyph::Computer));
  root->setData(0, kKindRole, kRootNode);
  return root;
}

}  // namespace

void reset_folder_tree(QTreeWidget* tree, const UiText& ui) { add_root(tree, ui); }

QTreeWidgetItem* add_drive_node(QTreeWidget* tree, const DriveInfo& drive) {
  QTreeWidgetItem* root = tree->topLevelItem(0);
  auto* node = new QTreeWidgetItem(root);
  node->setText(0, QString(QChar(drive.letter).toUpper()) + ":\\");
  node->setIcon(0, icon(Glyph::Drive));
  node->setData(0, kKindRole, kDriveNode);
  node->setData(0, kLetterRole, static_cast<int>(drive.letter));
  node->setData(0, kIdRole, kRootFolderId);
  return node;
}

void add_folder_nodes(QTreeWidgetItem* drive_node, const DriveInfo& drive) {
  const std::vector<FolderRecord>& folders = drive.folders;
  // The list is sorted by parent id: a folder's children stand together.
  auto children_of = [&](int32_t parent) {
    // equal_range passes the record on either side of the comparison, hence the type test.
    return std::equal_range(folders.begin(), folders.end(), parent, [](const auto& a, const auto& b) {
      if constexpr (std::is_same_v<std::decay_t<decltype(a)>, FolderRecord>) return a.parent_id < b;
      else return a < b.parent_id;
    });
  };
  // Starting with the root id keeps out a root record that is its own parent (id 5, parent 5),
  // which would otherwise appear below the drive.
  std::unordered_set<int32_t> added{static_cast<int32_t>(kRootFolderId)};
  std::vector<std::pair<int32_t, QTreeWidgetItem*>> pending{{static_cast<int32_t>(kRootFolderId), drive_node}};
  while (!pending.empty()) {
    // Taken by value, because pop_back() destroys the element.
    const auto [parent, node] = pending.back();
    pending.pop_back();
    const auto [first, last] = children_of(parent);
    for (auto it = first; it != last; ++it) {
      if (!added.insert(it->id).second) continue;  // a folder met again through a loop
      auto* child = new QTreeWidgetItem(node);
      child->setText(0, u8(it->name));
      child->setIcon(0, icon(it->deleted ? Glyph::DeletedFolder : Glyph::Folder));
      child->setData(0, kKindRole, kFolderNode);
      child->setData(0, kLetterRole, static_cast<int>(it->drive_letter));
      // Widened through uint32_t: an id of -1 is stored as 4294967295, and folder_choice gets the
      // same 32 bits back.
      child->setData(0, kIdRole, static_cast<qint64>(static_cast<uint32_t>(it->id)));
      pending.emplace_back(it->id, child);
    }
  }
}

void finish_folder_tree(QTreeWidget* tree) {
  tree->sortItems(0, Qt::AscendingOrder);
  if (QTreeWidgetItem* root = tree->topLevelItem(0)) root->setExpanded(true);
}

void draw_types(QTreeWidget* tree, const TypeCatalogue& catalogue, const UiText& ui) {
  QTreeWidgetItem* root = add_root(tree, ui);
  for (const TypeEntry& t : catalogue.types_with_files()) {
    auto* node = new QTreeWidgetItem(root);
    node->setText(0, u8(type_caption(t)));
    node->setIcon(0, type_icon(t.type_id));
    node->setData(0, kKindRole, kTypeNode);
    node->setData(0, kIdRole, t.type_id);
  }
  root->setExpanded(true);
  tree->sortItems(0, Qt::AscendingOrder);
}

ViewChoice folder_choice(const QTreeWidgetItem* node) {
  ViewChoice v;
  v.letter = kAnyLetter;
  if (!node) return v;
  const int kind = node->data(0, kKindRole).toInt();
  // A drive node holds kRootFolderId, so it gives folder 5 with its letter, while the root keeps
  // folder 0 and kAnyLetter.
  if (kind != kDriveNode && kind != kFolderNode) return v;
  v.folder = static_cast<uint32_t>(node->data(0, kIdRole).toLongLong());
  v.letter = static_cast<char>(node->data(0, kLetterRole).toInt());
  return v;
}

ViewChoice type_choice(const QTreeWidgetItem* node) {
  ViewChoice v;
  v.letter = kAnyLetter;
  if (node && node->data(0, kKindRole).toInt() == kTypeNode) v.type = static_cast<uint16_t>(node->data(0, kIdRole).toUInt());
  return v;
}

}  // namespace norvex::gui
