// The content search as the scan workflow uses it: on a drive whose file system an engine
// recognised, the free clusters that no listed file claims; on a drive without one, its whole
// source. Files found are records of the scan results, flagged as found by content, under
// "$Carved files\<type>\" of their drive; the carve engine restores them from their bytes.
#pragma once

#include "base/engine.h"
#include "base/session.h"

namespace norvex {

// Restores files found by content (their bytes as the search delimited them) and refuses to
// wipe them: no entry names them. Not in the registry: it recognises no volume.
const Engine& carve_engine();

// Searches the current drive: its free space through `fs` (the drive's engine) when there is
// one, else the whole source. Appends what it finds; false when the drive cannot be read or
// `fs` cannot say where its free space is.
bool carve_drive(Session& s, const Engine* fs);

// Folder ids of "$Carved files" and its type folders: far above the ids the engines give.
inline constexpr int32_t kCarvedFolderId = 0x7FFF0000;

}  // namespace norvex
