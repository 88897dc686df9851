// A look at a RAR 5 archive's main header before the UnRAR library parses it, for the inputs
// that are known to crash the library in use rather than fail.
#pragma once

#include <span>
#include <string>

#include "engine/engine.h"

namespace kelvad {

// False when the bytes hold a RAR 5 main archive header that the library cannot survive: a
// metadata record whose fields (archive name, time) are declared but not there, or a name of
// length 0. The library of Debian 12 (6.2.6) reads through a null or stray pointer on them.
// Anything else, malformed or not, is left to the library, which reports it with a code.
bool rar_main_header_is_survivable(std::span<const unsigned char> archive_start);

// Reads what rar_main_header_is_survivable needs from path; an unreadable file passes, since the
// library then reports it itself.
bool rar_file_is_survivable(const std::string& path);

}  // namespace kelvad
