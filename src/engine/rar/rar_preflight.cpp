// RAR 5 main header walk, after the RAR 5.0 archive format document: signature, then blocks of
// CRC32, vint header size, vint type, vint flags, optional extra and data sizes, the type's own
// fields and the extra area's records (vint size, vint type, data).
#include "engine/rar/rar_preflight.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/io/file.h"

namespace kelvad {

namespace {

constexpr unsigned char kSignature5[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};
constexpr uint64_t kMainHeaderType = 1;
constexpr uint64_t kHeaderHasExtra = 0x0001;
constexpr uint64_t kHeaderHasData = 0x0002;
constexpr uint64_t kArchiveHasVolumeNumber = 0x0002;
constexpr uint64_t kMetadataRecord = 2;
constexpr uint64_t kMetadataHasName = 0x0001;
// The format caps a header at 2 MiB.
constexpr uint64_t kMaxHeaderSize = 2 * 1024 * 1024;
// Signature, CRC32 and the longest vint: enough to know a header's size.
constexpr size_t kPrefix = 8 + 4 + 10;

class Cursor {
 public:
  explicit Cursor(std::span<const unsigned char> b) : b_(b) {}
  // A vint: 7 bits a byte, low first, the high bit set on every byte but the last; overlong
  // forms count as the library reads them.
  std::optional<uint64_t> vint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 70 && pos_ < b_.size(); shift += 7) {
      const unsigned char c = b_[pos_++];
      if (shift < 64) v |= static_cast<uint64_t>(c & 0x7F) << shift;
      if (!(c & 0x80)) return v;
    }
    return std::nullopt;
  }
  bool skip(uint64_t n) {
    if (n > b_.size() - pos_) return false;
    pos_ += static_cast<size_t>(n);
    return true;
  }
  size_t pos() const { return pos_; }

 private:
  std::span<const unsigned char> b_;
  size_t pos_ = 0;
};

}  // namespace

bool rar_main_header_is_survivable(std::span<const unsigned char> s) {
  if (s.size() < sizeof kSignature5 || !std::equal(std::begin(kSignature5), std::end(kSignature5), s.begin()))
    return true;
  Cursor c(s);
  c.skip(sizeof kSignature5 + 4);
  const auto size = c.vint();
  if (!size) return true;
  const size_t start = c.pos();
  const size_t end = start + static_cast<size_t>(std::min<uint64_t>(*size, s.size() - start));
  Cursor h(s.subspan(start, end - start));
  const auto type = h.vint();
  const auto flags = h.vint();
  if (!type || *type != kMainHeaderType || !flags || !(*flags & kHeaderHasExtra)) return true;
  const auto extra_size = h.vint();
  if (!extra_size) return true;
  if ((*flags & kHeaderHasData) && !h.vint()) return true;
  const auto archive_flags = h.vint();
  if (!archive_flags) return true;
  if ((*archive_flags & kArchiveHasVolumeNumber) && !h.vint()) return true;
  // The extra area is the header's tail.
  for (;;) {
    const auto rec_size = h.vint();
    if (!rec_size || *rec_size == 0) return true;
    const size_t rec_start = h.pos();
    const auto rec_type = h.vint();
    if (!rec_type) return true;
    if (*rec_type == kMetadataRecord) {
      const auto meta_flags = h.vint();
      if (!meta_flags) return true;
      if (*meta_flags & kMetadataHasName) {
        const auto name_size = h.vint();
        if (name_size && *name_size == 0) return false;
      }
      return true;
    }
    const size_t used = h.pos() - rec_start;
    if (used > *rec_size || !h.skip(*rec_size - used)) return true;
  }
}

bool rar_file_is_survivable(const std::string& path) {
  auto f = File::open_read(path);
  if (!f) return true;
  std::vector<unsigned char> buf(kPrefix);
  auto n = f->pread(std::as_writable_bytes(std::span(buf)), 0);
  if (!n) return true;
  buf.resize(*n);
  Cursor c(buf);
  if (!c.skip(sizeof kSignature5 + 4)) return true;
  const auto size = c.vint();
  if (!size) return true;
  const uint64_t want = c.pos() + std::min(*size, kMaxHeaderSize);
  buf.resize(static_cast<size_t>(want));
  n = f->pread(std::as_writable_bytes(std::span(buf)), 0);
  if (!n) return true;
  buf.resize(*n);
  return rar_main_header_is_survivable(buf);
}

}  // namespace kelvad
