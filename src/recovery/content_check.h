// Whether the bytes a restore gives for a file can be called the file's own: its rating, and
// a look at how the bytes start against the type its extension names.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/session.h"

namespace norvex {

// The lowest rating ("Good") at which a restored file is called whole.
inline constexpr int kIntactQuality = 67;

// The extension of a file name (without the dot), or empty.
std::string_view extension_of(std::string_view name);

// False when the extension names a type whose start is known and `head` (the content's first
// bytes) does not start that way; true otherwise. `type` receives the type's name when known.
bool starts_like_extension(std::string_view name, ByteView head, std::string* type = nullptr);

// Why the restored content of r (whose first bytes are `head`) cannot be called whole: its
// rating (in its UI words) or its start; empty when it can.
std::string restore_damage(Session& s, const FoundFileRecord& r, ByteView head);

// Checks the content of the files of the table from position `first` on whose rating vouches
// for it ("Good" or better) and whose extension names a type of known start: read as a
// restore would give it, content that does not start like the type is rated overwritten (0),
// and a small file whose structure breaks inside its length is rated no better than
// "Middle". A few reads per file; stops at the user's Stop.
void check_found_content(Session& s, std::size_t first);

}  // namespace norvex
