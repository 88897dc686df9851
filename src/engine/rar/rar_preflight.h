// Looks at a RAR archive's own bytes beside the UnRAR library: the main header before the library
// parses it, for the inputs known to crash the library in use rather than fail and for a CRC that
// does not hold, and every header's CRC and the archive's end after the library has said it
// reached it, as the library passes over a damaged header and answers "archive end" at a cut.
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

// Whether the library may be given the file in path: false when rar_main_header_is_survivable
// refuses its first bytes, or when the signature the library takes is not followed by a main
// header (none, a header of another type, or one that fails its CRC), which the library would
// pass over and list what follows, or nothing, as if whole. An unreadable file passes, since the
// library then reports it itself.
bool rar_file_may_open(const std::string& path, const std::optional<std::string>& password = std::nullopt);

// What a walk over the headers of one volume found, the first fault it met.
enum class RarHeaders {
  Sound,              // every header's CRC holds and the volume ends as its format version ends one
  MainHeaderDamaged,  // the archive's first header is missing, of another type or fails its CRC
  HeaderDamaged,      // a later header (file, service or end) fails its CRC
  Cut,                // it ends inside a header or, for RAR 5, without the end header
};

// Walks every header of the archive in path (one volume), reading header bytes only and passing
// over member data: RAR 5 headers end at the end-of-archive header; RAR 4 at its end block or, as
// RAR 4 may leave that out, where a block ends with the file. Headers behind header encryption
// cannot be read without the key and are taken as sound, as is a file that cannot be read.
RarHeaders rar_file_headers(const std::string& path);

}  // namespace kelvad
