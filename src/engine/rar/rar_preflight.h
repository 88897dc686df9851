// Looks at a RAR archive's own bytes beside the UnRAR library: the main header of every volume
// before the library parses it, for the inputs known to crash the library in use rather than fail
// and for a CRC that does not hold, and every header of every volume after the library has said
// it reached the end, as the library passes over a damaged or misplaced header, and answers
// "archive end" at a cut.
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
// refuses the header the library takes (the one at the file's start, else every one within its
// search), or when the signature the library takes is not followed by a main header (none, a
// header of another type, or one that fails its CRC), which the library would pass over and
// list what follows, or nothing, as if whole. An unreadable file passes, since the library then
// reports it itself.
bool rar_file_may_open(const std::string& path, const std::optional<std::string>& password = std::nullopt);

// The name the library tries for the volume after the one at path. With `new_numbering` (every
// RAR 5 set, and RAR 4 sets whose main header says so) the volume number in the name counts up,
// "v.part9.rar" to "v.part10.rar"; else the old scheme's extension does, "v.rar" to "v.r00" and
// "v.r99" to "v.s00". Where the first name does not open, the library tries the old scheme's.
std::string rar_next_volume_name(const std::string& path, bool new_numbering);

// Checks as rar_file_may_open the file at `first` and every volume the library may go on to from
// it: the next one by name while the one before is a volume and the next one opens. The library
// parses a later volume's main header before it reports the move, so each is checked before the
// library is given the first. The index of the first volume refused, or none.
std::optional<size_t> rar_volume_set_may_open(const std::string& first,
                                              const std::optional<std::string>& password = std::nullopt);

// What a walk over the headers of one volume found, the first fault it met.
enum class RarHeaders {
  Sound,              // every header's CRC holds and the volume ends as its format version ends one
  MainHeaderDamaged,  // the archive's first header is missing, of another type or fails its CRC
  HeaderDamaged,      // a later header fails its CRC, has no type of the format's (an encryption
                      // header anywhere but first among them), is a folder with packed data or
                      // breaks the rules on files split across volumes; or a volume holds no file
  Cut,                // it ends inside a header or, for RAR 5, without the end header
};

// Walks the volumes the library read, in the order it read them, each as rar_file_headers
// walks one: a file split across volumes spans two of them, so the walk of one volume checks its
// first file against the last file of the one before.
class RarVolumeWalk {
 public:
  RarHeaders next(const std::string& path);

  // What the walk of one volume leaves for the next.
  struct State {
    bool started = false;                  // a volume was walked
    std::optional<std::string> continued;  // the name of the file going on into the next volume
  };

 private:
  State state_;
};

// Walks every header of the archive in path (one volume, as opened by a user), reading header
// bytes only and passing over member data: RAR 5 headers end at the end-of-archive header; RAR 4
// at its end block or, as RAR 4 may leave that out, where a block ends with the file. Headers
// behind header encryption cannot be read without the key and are taken as sound, as is a file
// that cannot be read.
RarHeaders rar_file_headers(const std::string& path);

}  // namespace kelvad
