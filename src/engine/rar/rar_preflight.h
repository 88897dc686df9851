// Looks at a RAR archive's own bytes beside the UnRAR library: a RAR 5 main header before the
// library parses it, for the inputs known to crash the library in use rather than fail, and an
// archive's end after the library has said it reached it.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "engine/engine.h"

namespace kelvad {

// False when the bytes hold a RAR 5 main archive header that the library cannot survive: a
// metadata record whose fields (archive name, time) are declared but not there, or a name of
// length 0. The library of Debian 12 (6.2.6) reads through a null or stray pointer on them.
// Anything else, malformed or not, is left to the library, which reports it with a code.
// With a password, a main header behind header encryption is decrypted and checked too.
bool rar_main_header_is_survivable(std::span<const unsigned char> archive_start,
                                   const std::optional<std::string>& password = std::nullopt);

// Reads what rar_main_header_is_survivable needs from path; an unreadable file passes, since the
// library then reports it itself.
bool rar_file_is_survivable(const std::string& path, const std::optional<std::string>& password = std::nullopt);

// Whether the archive in path (the last volume the library read) ends as its format version ends
// an archive: RAR 5 with its end-of-archive header; RAR 4 with its end block or, as RAR 4 may
// leave that out, where a header's block ends. False when it ends inside a header or, for RAR 5,
// without the end header: the library answers "archive end" at such a cut, files missing.
// Headers it cannot read without a key (encrypted ones, which the library cannot open here
// either) and a file that cannot be read are left to the library.
bool rar_file_ends_whole(const std::string& path);

}  // namespace kelvad
