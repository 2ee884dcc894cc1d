/*
 * Answers a preview request with the record's name; readable stays false.
 */
#include "main_window.h"

namespace norvex::gui {

PreviewBytes read_preview_bytes(Session& session, const FoundFileRecord& record) {
  (void)session;
  PreviewBytes out;
  out.name = record.name;
  return out;
}

}  // namespace norvex::gui
