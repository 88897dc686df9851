// A streaming tar reader: POSIX ustar and pax (IEEE 1003.1), GNU long names and sparse members
// (old GNU, pax 0.0, 0.1 and 1.0), v7. Extension members are applied to the member they describe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/io/byte_source.h"

namespace kelvad::tar {

inline constexpr size_t kBlockSize = 512;
// Long names, long links and pax records are held in memory; no real one comes near this.
inline constexpr size_t kMaxExtensionSize = 1 << 20;
// Regions of one sparse member; each costs 16 bytes of memory.
inline constexpr size_t kMaxSparseRegions = 1 << 20;

inline constexpr std::string_view kShortBlockText = "failed to read entire block";
inline constexpr std::string_view kChecksumText = "archive header checksum mismatch";
inline constexpr std::string_view kSkipEofText = "unexpected EOF during skip";
inline constexpr std::string_view kExtensionReadText = "failed to read extension";
inline constexpr std::string_view kDanglingExtensionText =
    "members found describing a future member but no future member found";
inline constexpr std::string_view kTwoPaxText = "two pax extensions entries describing the same member";
inline constexpr std::string_view kTwoLongNamesText = "two long name entries describing the same member";
inline constexpr std::string_view kTwoLongLinksText = "two long link entries describing the same member";
inline constexpr std::string_view kExtensionTooLargeText = "extension record larger than 1 MiB";
inline constexpr std::string_view kBadPaxRecordText = "malformed pax extension record";
inline constexpr std::string_view kBadSparseMapText = "invalid sparse map";
inline constexpr std::string_view kBadAclText = "malformed Solaris ACL header";
// Followed by the field's name: "size", "mtime", "sparse offset", ...
inline constexpr std::string_view kBadNumberStep = "invalid number in header field: ";

struct Member {
  std::string path;  // GNU long name, else pax path, else ustar prefix and name; raw bytes
  std::string link;  // GNU long link, else pax linkpath, else the header's link name
  char type = '0';   // the header's type byte
  // A folder: type '5', a GNU dumpdir 'D', or an old regular-file header whose path ends in '/'.
  bool is_dir = false;
  // The data the member carries: for a sparse member the expanded size; 0 for a folder, a
  // symbolic link, a device or a FIFO, and for a hard link unless it carries a body.
  uint64_t size = 0;
  std::optional<uint64_t> mtime;
  bool sparse = false;
};

// Parses a numeric header field as GNU tar does: after at most one leading NUL and any blanks,
// the octal digits up to the first NUL or blank (none is 0); or the base-256 form (first byte
// 0x80). Another byte where a digit should be, negative base-256 values and overflow are refused.
[[nodiscard]] std::optional<uint64_t> parse_number(std::span<const unsigned char> field);

class TarReader {
 public:
  // A SeekableSource is skipped over by seeking where that saves reading.
  explicit TarReader(std::unique_ptr<ByteSource> src);
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next member, or none at the archive's end (an all-zero header, or the input ending on a
  // header boundary). Passes over what is left of the current member. Errors stick.
  [[nodiscard]] Result<std::optional<Member>> next();
  // The current member's data, sparse holes expanded; 0 at its end. Input that ends early ends
  // the data early; the next call of next() then fails with kSkipEofText.
  [[nodiscard]] Result<size_t> read(std::span<std::byte> buf);
  // The zero bytes of a sparse hole at the current position of the data, 0 outside one; a
  // writer seeks over them instead of writing them. skip_hole(n) passes over n of them, as
  // read() would have returned them.
  uint64_t hole_ahead();
  void skip_hole(uint64_t n);
  // After the end: reads the input to its end, so that a decoder below checks its trailer.
  [[nodiscard]] Result<void> drain();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace kelvad::tar
