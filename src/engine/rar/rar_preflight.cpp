// RAR 5 main header walk and RAR 5 and RAR 4 block walks, after the RAR 5.0 archive format
// document (signature, then blocks of CRC32, vint header size, vint type, vint flags, optional
// extra and data sizes, the type's own fields and the extra area's records: vint size, vint type,
// data) and the RAR 4 technical note (marker, then blocks of CRC16, type byte, 16-bit flags and
// header size, a 32-bit data size when the long-block flag is set, 64-bit for large files).
#include "engine/rar/rar_preflight.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/codec/crc32.h"
#include "engine/io/file.h"

namespace kelvad {

namespace {

constexpr unsigned char kSignature5[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};
constexpr unsigned char kSignature4[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
constexpr uint64_t kMainHeaderType = 1;
constexpr uint64_t kEncryptionHeaderType = 4;
constexpr uint64_t kEndHeaderType = 5;
constexpr uint64_t kHeaderHasData = 0x0002;
constexpr unsigned char kMainBlock4 = 0x73;
constexpr unsigned char kFileBlock4 = 0x74;
constexpr unsigned char kServiceBlock4 = 0x7A;
constexpr unsigned char kEndBlock4 = 0x7B;
constexpr unsigned kLongBlock4 = 0x8000;
constexpr unsigned kLargeFile4 = 0x0100;
constexpr unsigned kEncryptedHeaders4 = 0x0080;
constexpr unsigned kMainComment4 = 0x0002;
constexpr unsigned kFileComment4 = 0x0008;
// A RAR 4 main header's fixed fields: the block's 7, then 6 reserved bytes.
constexpr size_t kMainHeaderSize4 = 13;
// The fixed fields of a RAR 4 block this walk reads: up to a file header's high data size.
constexpr size_t kBlockStart4 = 36;
constexpr size_t kSaltSize = 16;
constexpr size_t kIvSize = 16;
constexpr size_t kAesBlock = 16;
// The library's own ceiling on the key derivation's iteration count, as a power of 2.
constexpr unsigned kMaxKdfLog2 = 24;
constexpr uint64_t kHeaderHasExtra = 0x0001;
constexpr uint64_t kMetadataRecord = 2;
constexpr uint64_t kMetadataHasName = 0x0001;
constexpr uint64_t kMetadataHasTime = 0x0002;
constexpr uint64_t kMetadataUnixTime = 0x0004;
constexpr uint64_t kMetadataNanoseconds = 0x0008;
// The format caps a header at 2 MiB.
constexpr uint64_t kMaxHeaderSize = 2 * 1024 * 1024;
// How far into a file the library looks for a signature, and what a check reads: that, and a
// whole header after it.
constexpr size_t kSignatureSearch = 2 * 1024 * 1024;
constexpr size_t kReadLimit = kSignatureSearch + kMaxHeaderSize + 32;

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
  bool fits(uint64_t n) const { return n <= b_.size() - pos_; }
  // The next n bytes as a cursor of their own; the caller has checked they fit.
  Cursor take(size_t n) {
    Cursor c(b_.subspan(pos_, n));
    pos_ += n;
    return c;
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

uint32_t le32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
unsigned le16(const unsigned char* p) { return p[0] | p[1] << 8; }

// A block's stored CRC32 (4 bytes, little-endian, at `stored`) against the bytes it covers.
bool crc_holds(const unsigned char* stored, std::span<const unsigned char> covered) {
  return crc32_update(0, std::as_bytes(covered)) == le32(stored);
}

// The main header that follows a signature at `at`: false when its metadata record claims
// fields that the record does not hold, which the library reads past without looking.
bool main_header_ok(std::span<const unsigned char> s, size_t at) {
  Cursor c(s.subspan(at));
  if (!c.skip(sizeof kSignature5 + 4)) return true;
  const auto size = c.vint();
  if (!size || *size > s.size() - at - c.pos()) return true;
  Cursor h(s.subspan(at + c.pos(), static_cast<size_t>(*size)));
  const auto type = h.vint();
  const auto flags = h.vint();
  if (!type || *type != kMainHeaderType || !flags || !(*flags & kHeaderHasExtra)) return true;
  const auto extra_size = h.vint();
  if (!extra_size || *extra_size > *size) return true;
  // The extra area is the header's tail.
  Cursor x(s.subspan(at + c.pos() + static_cast<size_t>(*size - *extra_size), static_cast<size_t>(*extra_size)));
  for (;;) {
    const auto rec_size = x.vint();
    if (!rec_size || *rec_size == 0 || !x.fits(*rec_size)) return true;
    Cursor r = x.take(static_cast<size_t>(*rec_size));
    const auto rec_type = r.vint();
    if (!rec_type) return true;
    if (*rec_type != kMetadataRecord) continue;
    const auto meta_flags = r.vint();
    if (!meta_flags) return false;
    if (*meta_flags & kMetadataHasName) {
      const auto name_size = r.vint();
      if (!name_size || *name_size == 0 || !r.skip(*name_size)) return false;
    }
    if (*meta_flags & kMetadataHasTime) {
      const bool unix_seconds = (*meta_flags & kMetadataUnixTime) && !(*meta_flags & kMetadataNanoseconds);
      if (!r.skip(unix_seconds ? 4 : 8)) return false;
    }
  }
}

// The main header of an archive whose headers are encrypted, decrypted with the password, then
// checked as above. What cannot be decrypted to a header with a matching CRC (a wrong password
// among others) is the library's to report.
bool encrypted_main_header_ok(std::span<const unsigned char> s, size_t at, const std::string& password) {
  Cursor c(s.subspan(at));
  if (!c.skip(sizeof kSignature5 + 4)) return true;
  const auto size = c.vint();
  if (!size || *size > s.size() - at - c.pos()) return true;
  const size_t next = at + c.pos() + static_cast<size_t>(*size);
  // The key derivation may cost seconds: only a header whose CRC holds is worth it, as the
  // library derives the same key for such a header anyway.
  const size_t crc_from = at + sizeof kSignature5 + 4;
  if (!crc_holds(s.data() + at + sizeof kSignature5, s.subspan(crc_from, next - crc_from))) return true;
  Cursor h(s.subspan(at + c.pos(), static_cast<size_t>(*size)));
  const auto type = h.vint();
  const auto flags = h.vint();
  if (!type || *type != kEncryptionHeaderType || !flags) return true;
  const auto version = h.vint();
  const auto crypt_flags = h.vint();
  std::array<unsigned char, 1 + kSaltSize> kdf{};
  if (!version || *version != 0 || !crypt_flags || !h.fits(kdf.size())) return true;
  std::copy_n(s.begin() + static_cast<std::ptrdiff_t>(at + c.pos() + h.pos()), kdf.size(), kdf.begin());
  const unsigned lg2_count = kdf[0];
  if (lg2_count > kMaxKdfLog2) return true;

  std::array<unsigned char, 32> key{};
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), kdf.data() + 1, kSaltSize,
                        1 << lg2_count, EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1)
    return true;
  // The next header: an IV, then the header (CRC32, vint size, fields) in AES-256-CBC blocks.
  if (s.size() < next + kIvSize + kAesBlock) return true;
  auto decrypt = [&](size_t length, std::vector<unsigned char>& out) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int n = 0;
    out.resize(length);
    return ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), s.data() + next) == 1 &&
           EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
           EVP_DecryptUpdate(ctx.get(), out.data(), &n, s.data() + next + kIvSize, static_cast<int>(length)) == 1 &&
           static_cast<size_t>(n) == length;
  };
  std::vector<unsigned char> plain;
  if (!decrypt(kAesBlock, plain)) return true;
  Cursor p(plain);
  p.skip(4);
  const auto hsize = p.vint();
  if (!hsize || *hsize > kMaxHeaderSize) return true;
  const size_t used = p.pos() + static_cast<size_t>(*hsize);
  const size_t length = (used + kAesBlock - 1) / kAesBlock * kAesBlock;
  if (s.size() - next - kIvSize < length || !decrypt(length, plain)) return true;
  if (!crc_holds(plain.data(), std::span(plain).subspan(4, used - 4))) return true;
  std::vector<unsigned char> clear(std::begin(kSignature5), std::end(kSignature5));
  clear.insert(clear.end(), plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(used));
  return main_header_ok(clear, 0);
}

// Where the library takes the archive to begin: the first signature it would find, and its
// format version.
struct ArchiveStart {
  uint64_t at = 0;
  bool rar5 = false;
};

// The first signature within the library's search limit in `buf`, the file's first bytes.
std::optional<ArchiveStart> first_signature(std::span<const unsigned char> buf) {
  const size_t limit = std::min(buf.size(), kSignatureSearch);
  for (size_t at = 0; at + sizeof kSignature4 <= buf.size() && at < limit; ++at) {
    if (buf[at] != 'R' || !std::equal(kSignature4, kSignature4 + 6, buf.begin() + static_cast<std::ptrdiff_t>(at)))
      continue;
    if (buf[at + 6] == 0x00) return ArchiveStart{at, false};
    if (at + sizeof kSignature5 <= buf.size() && buf[at + 6] == 0x01 && buf[at + 7] == 0x00)
      return ArchiveStart{at, true};
  }
  return std::nullopt;
}

std::optional<ArchiveStart> find_start(File& f, uint64_t size) {
  std::vector<unsigned char> buf;
  // Nearly every archive begins with its signature: a short read settles it.
  for (const size_t want : {size_t{64 * 1024}, kSignatureSearch + sizeof kSignature5}) {
    buf.resize(static_cast<size_t>(std::min<uint64_t>(size, want)));
    auto n = f.pread(std::as_writable_bytes(std::span(buf)), 0);
    if (!n) return std::nullopt;
    buf.resize(*n);
    if (auto start = first_signature(buf)) return start;
    if (buf.size() < want) break;
  }
  return std::nullopt;
}

// A file's bytes at absolute offsets through one window that large reads refill, so that a walk
// over many small headers costs a read per window, not one per header. Over a buffer already read,
// the buffer is the whole file.
class Window {
 public:
  Window(File& f, uint64_t size) : file_(&f), size_(size) {}
  explicit Window(std::span<const unsigned char> bytes) : size_(bytes.size()), view_(bytes) {}

  uint64_t size() const { return size_; }
  // Up to n bytes at pos, fewer where the file ends; none on a read error.
  std::optional<std::span<const unsigned char>> at(uint64_t pos, size_t n) {
    if (pos >= size_) return std::span<const unsigned char>();
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - pos));
    if (pos < base_ || pos - base_ + n > view_.size()) {
      if (file_ == nullptr) return view_.subspan(0, 0);
      const size_t want = static_cast<size_t>(std::min<uint64_t>(std::max(n, kWindow), size_ - pos));
      view_ = {};
      if (want > capacity_) {
        buf_ = std::make_unique_for_overwrite<unsigned char[]>(want);
        capacity_ = want;
      }
      size_t got = 0;
      while (got < want) {
        auto r = file_->pread(std::as_writable_bytes(std::span(buf_.get() + got, want - got)), pos + got);
        if (!r) return std::nullopt;
        if (*r == 0) break;
        got += *r;
      }
      base_ = pos;
      view_ = std::span<const unsigned char>(buf_.get(), got);
      n = std::min(n, got);
    }
    return view_.subspan(static_cast<size_t>(pos - base_), n);
  }

 private:
  static constexpr size_t kWindow = 64 * 1024;
  File* file_ = nullptr;
  uint64_t size_ = 0;
  uint64_t base_ = 0;
  std::span<const unsigned char> view_;
  std::unique_ptr<unsigned char[]> buf_;
  size_t capacity_ = 0;
};

// The most bytes a vint may take as the library reads it.
constexpr size_t kMaxVint = 10;

// RAR 5 headers from `pos` (just past the signature) on, each one's CRC32 against its bytes:
// sound at the end header, cut where the file ends first, inside a header or between two. The
// first header must be the archive's own (its main header, or the encryption header before it).
// Headers behind encryption cannot be read and are taken as sound.
RarHeaders walk5(Window& w, uint64_t pos, size_t limit) {
  const uint64_t size = w.size();
  for (size_t n = 0; n < limit; ++n) {
    if (pos >= size) return n == 0 ? RarHeaders::MainHeaderDamaged : RarHeaders::Cut;
    const auto lead = w.at(pos, 4 + kMaxVint);
    if (!lead) return RarHeaders::Sound;
    Cursor c(*lead);
    if (!c.skip(4)) return RarHeaders::Cut;
    const auto hsize = c.vint();
    if (!hsize || *hsize > kMaxHeaderSize || *hsize > size - pos - c.pos()) return RarHeaders::Cut;
    const size_t whole = c.pos() + static_cast<size_t>(*hsize);
    const auto header = w.at(pos, whole);
    if (!header) return RarHeaders::Sound;
    if (header->size() < whole) return RarHeaders::Cut;
    if (!crc_holds(header->data(), header->subspan(4)))
      return n == 0 ? RarHeaders::MainHeaderDamaged : RarHeaders::HeaderDamaged;
    Cursor h(header->subspan(c.pos()));
    const auto type = h.vint();
    const auto flags = h.vint();
    if (!type || !flags) return RarHeaders::Cut;
    // The library lists nothing, as if the archive were empty, when its first header is another.
    if (n == 0 && *type != kMainHeaderType && *type != kEncryptionHeaderType) return RarHeaders::MainHeaderDamaged;
    if (*type == kEndHeaderType || *type == kEncryptionHeaderType) return RarHeaders::Sound;
    if ((*flags & kHeaderHasExtra) && !h.vint()) return RarHeaders::Cut;
    uint64_t data = 0;
    if (*flags & kHeaderHasData) {
      const auto d = h.vint();
      if (!d) return RarHeaders::Cut;
      data = *d;
    }
    const uint64_t next = pos + whole;
    if (data > size - next) return RarHeaders::Cut;
    pos = next + data;
  }
  return RarHeaders::Sound;
}

// How many bytes of a RAR 4 block, from its type byte on, its CRC16 covers; none for blocks
// whose CRC the library does not hold them to. Format notes: a main header with an old-style
// comment inside covers only its fixed 13 bytes; file headers of RAR 2 with a comment inside
// are left alone, as the note does not say what theirs covers; the end block of a volume
// rebuilt from recovery volumes may hold zeroes; old authenticity blocks carry no true CRC.
std::optional<size_t> crc_covers4(bool main, unsigned char type, unsigned flags, size_t hsize) {
  if (main) return (flags & kMainComment4) ? std::min<size_t>(hsize, kMainHeaderSize4) - 2 : hsize - 2;
  if ((type == kFileBlock4 || type == kServiceBlock4) && !(flags & kFileComment4)) return hsize - 2;
  return std::nullopt;
}

// RAR 4 blocks after the marker block at `pos`, each one's CRC16 (the low half of the CRC32)
// against its bytes: sound at the end block or where a block ends with the file, cut where the
// file ends inside a block. The first block is the main header; blocks after a main header that
// encrypts them cannot be read and are taken as sound.
RarHeaders walk4(Window& w, uint64_t pos, size_t limit) {
  const uint64_t size = w.size();
  pos += sizeof kSignature4;
  // A marker alone, or a first block that is not the main header, the library takes for an empty
  // archive. A main header with nothing after it is one: RAR 4 may leave out its end block.
  if (pos >= size) return RarHeaders::MainHeaderDamaged;
  for (size_t n = 0; n < limit && pos < size; ++n) {
    const auto lead = w.at(pos, kBlockStart4);
    if (!lead) return RarHeaders::Sound;
    if (lead->size() < 7) return RarHeaders::Cut;
    const unsigned char* b = lead->data();
    const unsigned char type = b[2];
    const unsigned flags = le16(b + 3);
    const unsigned hsize = le16(b + 5);
    if (hsize < 7 || hsize > size - pos) return RarHeaders::Cut;
    if (n == 0 && type != kMainBlock4) return RarHeaders::MainHeaderDamaged;
    const auto header = w.at(pos, hsize);
    if (!header) return RarHeaders::Sound;
    if (const auto covers = crc_covers4(n == 0, type, flags, hsize); covers) {
      const uint32_t crc = crc32_update(0, std::as_bytes(header->subspan(2, *covers)));
      if ((crc & 0xFFFF) != le16(header->data())) return n == 0 ? RarHeaders::MainHeaderDamaged : RarHeaders::HeaderDamaged;
    }
    if (type == kEndBlock4 || (type == kMainBlock4 && (flags & kEncryptedHeaders4))) return RarHeaders::Sound;
    uint64_t data = 0;
    if (flags & kLongBlock4) {
      if (hsize < 11) return RarHeaders::Cut;
      data = le32(b + 7);
      if ((type == kFileBlock4 || type == kServiceBlock4) && (flags & kLargeFile4)) {
        if (hsize < kBlockStart4) return RarHeaders::Cut;
        data |= static_cast<uint64_t>(le32(b + 32)) << 32;
      }
    }
    if (data > size - pos - hsize) return RarHeaders::Cut;
    pos += hsize + data;
  }
  return RarHeaders::Sound;
}

RarHeaders walk(Window& w, const ArchiveStart& start, size_t limit) {
  return start.rar5 ? walk5(w, start.at + sizeof kSignature5, limit) : walk4(w, start.at, limit);
}

}  // namespace

bool rar_main_header_is_survivable(std::span<const unsigned char> s, const std::optional<std::string>& password) {
  // The library looks for a signature past a self-extractor's code, so every one it may take
  // is checked.
  const auto* sig = std::begin(kSignature5);
  const size_t limit = std::min(s.size(), kSignatureSearch);
  for (auto it = s.begin(); (it = std::search(it, s.begin() + limit, sig, std::end(kSignature5))) != s.begin() + limit; ++it) {
    const auto at = static_cast<size_t>(it - s.begin());
    if (!main_header_ok(s, at)) return false;
    if (password && !password->empty() && !encrypted_main_header_ok(s, at, *password)) return false;
  }
  return true;
}

bool rar_file_may_open(const std::string& path, const std::optional<std::string>& password) {
  auto f = File::open_read(path);
  if (!f) return true;
  auto size = f->size();
  if (!size) return true;
  std::vector<unsigned char> buf(static_cast<size_t>(std::min<uint64_t>(*size, kReadLimit)));
  auto n = read_full(*f, std::as_writable_bytes(std::span(buf)));
  if (!n) return true;
  buf.resize(*n);
  if (!rar_main_header_is_survivable(buf, password)) return false;
  const auto start = first_signature(buf);
  if (!start) return true;
  Window w(buf);
  return walk(w, *start, 1) != RarHeaders::MainHeaderDamaged;
}

RarHeaders rar_file_headers(const std::string& path) {
  auto f = File::open_read(path);
  if (!f) return RarHeaders::Sound;
  auto size = f->size();
  if (!size) return RarHeaders::Sound;
  const auto start = find_start(*f, *size);
  if (!start) return RarHeaders::Sound;
  Window w(*f, *size);
  return walk(w, *start, SIZE_MAX);
}

}  // namespace kelvad
