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
#include <cwctype>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/codec/crc32.h"
#include "engine/io/file.h"
#include "engine/rar/rar_handle.h"

namespace kelvad {

namespace {

constexpr unsigned char kSignature5[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};
constexpr unsigned char kSignature4[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
constexpr uint64_t kMainHeaderType = 1;
constexpr uint64_t kEncryptionHeaderType = 4;
constexpr uint64_t kEndHeaderType = 5;
constexpr uint64_t kHeaderHasData = 0x0002;
// A header that a reader which does not know its type passes over, with its data area.
constexpr uint64_t kHeaderSkipIfUnknown = 0x0004;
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

constexpr uint64_t kFileHeaderType = 2;
// Common header flags of RAR 5: the data area goes on from the volume before, or into the next.
constexpr uint64_t kSplitBefore5 = 0x0008;
constexpr uint64_t kSplitAfter5 = 0x0010;
constexpr uint64_t kArchiveVolume5 = 0x0001;
constexpr uint64_t kArchiveNumbered5 = 0x0002;  // a volume number follows: every volume but the first
constexpr uint64_t kFileDirectory5 = 0x0001;
constexpr uint64_t kFileTime5 = 0x0002;
constexpr uint64_t kFileCrc5 = 0x0004;
constexpr uint64_t kEndNextVolume5 = 0x0001;
constexpr unsigned kMainVolume4 = 0x0001;
constexpr unsigned kMainNewNumbering4 = 0x0010;
constexpr unsigned kMainFirstVolume4 = 0x0100;  // set by RAR 3.0 and later only
constexpr unsigned kSplitBefore4 = 0x0001;
constexpr unsigned kSplitAfter4 = 0x0002;
constexpr unsigned kDictionaryBits4 = 0x00E0;  // all three set: a folder
constexpr unsigned kEndNextVolume4 = 0x0001;
// Before version 2.0 a folder was told by its DOS attribute alone.
constexpr unsigned kFolderAttribute4 = 0x10;
constexpr unsigned kFolderFlagVersion4 = 20;
// Offsets in a RAR 4 file block: unpack version, name size, attributes, the name (after the high
// sizes when the large-file flag is set).
constexpr size_t kUnpackVersionAt4 = 24;
constexpr size_t kNameSizeAt4 = 26;
constexpr size_t kAttributesAt4 = 28;
constexpr size_t kNameAt4 = 32;
constexpr size_t kLargeSizes4 = 8;
// A first read that settles nearly every file: one that begins with its signature and header.
constexpr size_t kShortRead = 64 * 1024;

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
  // The next n bytes, or as many as are left.
  std::span<const unsigned char> rest(uint64_t n) {
    const auto out = b_.subspan(pos_, static_cast<size_t>(std::min<uint64_t>(n, b_.size() - pos_)));
    pos_ += out.size();
    return out;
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

// What the checks need of the main header after a signature.
struct MainHeader {
  bool survivable = true;  // the library may parse it
  bool volume = false;     // one volume of a set, which the library may go on from
  bool new_numbering = true;
};

// The RAR 5 main header that follows a signature at `at`: not survivable when its metadata
// record claims fields that the record does not hold, which the library reads past without
// looking. Anything else malformed is the library's to report.
MainHeader main_header5(std::span<const unsigned char> s, size_t at) {
  MainHeader m;
  Cursor c(s.subspan(at));
  if (!c.skip(sizeof kSignature5 + 4)) return m;
  const auto size = c.vint();
  if (!size || *size > s.size() - at - c.pos()) return m;
  Cursor h(s.subspan(at + c.pos(), static_cast<size_t>(*size)));
  const auto type = h.vint();
  const auto flags = h.vint();
  if (!type || *type != kMainHeaderType || !flags) return m;
  const auto extra_size = (*flags & kHeaderHasExtra) ? h.vint() : std::optional<uint64_t>(0);
  if ((*flags & kHeaderHasData) && !h.vint()) return m;
  if (const auto archive_flags = h.vint()) m.volume = (*archive_flags & kArchiveVolume5) != 0;
  if (!(*flags & kHeaderHasExtra)) return m;
  if (!extra_size || *extra_size > *size) return m;
  // The extra area is the header's tail.
  Cursor x(s.subspan(at + c.pos() + static_cast<size_t>(*size - *extra_size), static_cast<size_t>(*extra_size)));
  for (;;) {
    const auto rec_size = x.vint();
    if (!rec_size || *rec_size == 0 || !x.fits(*rec_size)) return m;
    Cursor r = x.take(static_cast<size_t>(*rec_size));
    const auto rec_type = r.vint();
    if (!rec_type) return m;
    if (*rec_type != kMetadataRecord) continue;
    m.survivable = false;
    const auto meta_flags = r.vint();
    if (!meta_flags) return m;
    if (*meta_flags & kMetadataHasName) {
      const auto name_size = r.vint();
      if (!name_size || *name_size == 0 || !r.skip(*name_size)) return m;
    }
    if (*meta_flags & kMetadataHasTime) {
      const bool unix_seconds = (*meta_flags & kMetadataUnixTime) && !(*meta_flags & kMetadataNanoseconds);
      if (!r.skip(unix_seconds ? 4 : 8)) return m;
    }
    m.survivable = true;
  }
}

// The last key derived, as the volumes of one set share their salt: each costs a derivation.
struct KeyCache {
  std::array<unsigned char, 1 + kSaltSize> kdf{};
  std::array<unsigned char, 32> key{};
  bool set = false;
};

// The main header of an archive whose headers are encrypted, decrypted with the password, then
// checked as above. What cannot be decrypted to a header with a matching CRC (a wrong password
// among others) is the library's to report.
MainHeader encrypted_main_header5(std::span<const unsigned char> s, size_t at, const std::string& password,
                                  KeyCache& keys) {
  Cursor c(s.subspan(at));
  if (!c.skip(sizeof kSignature5 + 4)) return {};
  const auto size = c.vint();
  if (!size || *size > s.size() - at - c.pos()) return {};
  const size_t next = at + c.pos() + static_cast<size_t>(*size);
  // The key derivation may cost seconds: only a header whose CRC holds is worth it, as the
  // library derives the same key for such a header anyway.
  const size_t crc_from = at + sizeof kSignature5 + 4;
  if (!crc_holds(s.data() + at + sizeof kSignature5, s.subspan(crc_from, next - crc_from))) return {};
  Cursor h(s.subspan(at + c.pos(), static_cast<size_t>(*size)));
  const auto type = h.vint();
  const auto flags = h.vint();
  if (!type || *type != kEncryptionHeaderType || !flags) return {};
  const auto version = h.vint();
  const auto crypt_flags = h.vint();
  std::array<unsigned char, 1 + kSaltSize> kdf{};
  if (!version || *version != 0 || !crypt_flags || !h.fits(kdf.size())) return {};
  std::copy_n(s.begin() + static_cast<std::ptrdiff_t>(at + c.pos() + h.pos()), kdf.size(), kdf.begin());
  const unsigned lg2_count = kdf[0];
  if (lg2_count > kMaxKdfLog2) return {};

  if (!keys.set || keys.kdf != kdf) {
    keys.set = false;
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), kdf.data() + 1, kSaltSize,
                          1 << lg2_count, EVP_sha256(), static_cast<int>(keys.key.size()), keys.key.data()) != 1)
      return {};
    keys.kdf = kdf;
    keys.set = true;
  }
  const auto& key = keys.key;
  // The next header: an IV, then the header (CRC32, vint size, fields) in AES-256-CBC blocks.
  if (s.size() < next + kIvSize + kAesBlock) return {};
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
  if (!decrypt(kAesBlock, plain)) return {};
  Cursor p(plain);
  p.skip(4);
  const auto hsize = p.vint();
  if (!hsize || *hsize > kMaxHeaderSize) return {};
  const size_t used = p.pos() + static_cast<size_t>(*hsize);
  const size_t length = (used + kAesBlock - 1) / kAesBlock * kAesBlock;
  if (s.size() - next - kIvSize < length || !decrypt(length, plain)) return {};
  if (!crc_holds(plain.data(), std::span(plain).subspan(4, used - 4))) return {};
  std::vector<unsigned char> clear(std::begin(kSignature5), std::end(kSignature5));
  clear.insert(clear.end(), plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(used));
  return main_header5(clear, 0);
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

// The rules that one volume's file headers keep, beside the volume before it in the library's
// reading: a folder holds no packed data; a file that goes on from the volume before is that
// volume's last file and this one's first, under the same name; a file that goes on into the
// next volume is the last of a volume, as is an end that says a volume follows; and a volume
// holds a file. The library passes over, misreads or stops at each such header, and answers with
// success while members are lost or cut short.
class VolumeFiles {
 public:
  explicit VolumeFiles(RarVolumeWalk::State& chain)
      : chain_(chain), continued_(std::exchange(chain.continued, std::nullopt)), first_(!chain.started) {
    chain.started = true;
  }

  // The main header: whether it is a volume, and whether it says it is a set's first one.
  void main(bool volume, bool first_volume) {
    volume_ = volume;
    // A set opened at a later volume begins with the end of a file whose start is not read.
    may_begin_split_ = first_ && volume && !first_volume;
  }
  // One file header; false where it breaks a rule.
  bool file(bool folder, uint64_t data, bool before, bool after, std::span<const unsigned char> name) {
    if (folder && data > 0) return false;
    if (last_after_) return false;
    if (files_ == 0 && continued_) {
      if (!before || !std::ranges::equal(name, *continued_)) return false;
    } else if (before && (files_ != 0 || !may_begin_split_)) {
      return false;
    }
    if (after && !volume_) return false;
    ++files_;
    last_after_ = after;
    if (after) last_name_.assign(name.begin(), name.end());
    return true;
  }
  // The volume ends, saying whether a volume follows; false where it breaks a rule.
  bool end(bool next_volume) {
    if (files_ == 0 && (volume_ || continued_)) return false;
    if (next_volume && !volume_) return false;
    if (last_after_) chain_.continued = std::move(last_name_);
    return true;
  }

 private:
  RarVolumeWalk::State& chain_;
  std::optional<std::string> continued_;  // the name of the file going on from the volume before
  bool first_;                            // the first volume walked
  bool volume_ = false;
  bool may_begin_split_ = false;
  size_t files_ = 0;
  bool last_after_ = false;
  std::string last_name_;
};

// The fields of a RAR 5 file header that the rules read, after its common fields, read as the
// library reads them: a field past the header's end reads 0 and a name is cut at the end.
struct FileFields5 {
  uint64_t flags = 0;
  std::span<const unsigned char> name;
};

FileFields5 file_fields5(Cursor& h) {
  FileFields5 f;
  f.flags = h.vint().value_or(0);
  (void)h.vint();  // unpacked size
  (void)h.vint();  // attributes
  (void)h.skip(((f.flags & kFileTime5) ? 4 : 0) + ((f.flags & kFileCrc5) ? 4 : 0));
  (void)h.vint();  // compression
  (void)h.vint();  // host system
  f.name = h.rest(h.vint().value_or(0));
  return f;
}

// RAR 5 headers from `pos` (just past the signature) on, each one's CRC32 against its bytes and
// its type and file fields against the rules: sound at the end header, cut where the file ends
// first, inside a header or between two. The first header must be the archive's own (its main
// header, or the encryption header before it). Headers behind encryption cannot be read and are
// taken as sound.
RarHeaders walk5(Window& w, uint64_t pos, size_t limit, RarVolumeWalk::State& chain) {
  const uint64_t size = w.size();
  VolumeFiles files(chain);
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
    if (*type == kEncryptionHeaderType) {
      // Only an archive's first header may say that the rest is encrypted: the library stops at
      // a later one as at an end.
      return n == 0 ? RarHeaders::Sound : RarHeaders::HeaderDamaged;
    }
    // The library passes over a header of a type the format does not have, and its member with
    // it: one that asks for that is a later version's and is passed over here too; one that does
    // not is a file or service header whose type was damaged.
    if ((*type < kMainHeaderType || *type > kEndHeaderType) && !(*flags & kHeaderSkipIfUnknown))
      return RarHeaders::HeaderDamaged;
    if (*type == kEndHeaderType) {
      // Read as the library reads it: fields it lacks read 0.
      if (*flags & kHeaderHasExtra) (void)h.vint();
      if (*flags & kHeaderHasData) (void)h.vint();
      const bool next_volume = (h.vint().value_or(0) & kEndNextVolume5) != 0;
      return files.end(next_volume) ? RarHeaders::Sound : RarHeaders::HeaderDamaged;
    }
    if ((*flags & kHeaderHasExtra) && !h.vint()) return RarHeaders::Cut;
    uint64_t data = 0;
    if (*flags & kHeaderHasData) {
      const auto d = h.vint();
      if (!d) return RarHeaders::Cut;
      data = *d;
    }
    if (n == 0) {
      const uint64_t archive = h.vint().value_or(0);
      files.main((archive & kArchiveVolume5) != 0, !(archive & kArchiveNumbered5));
    } else if (*type == kFileHeaderType) {
      const auto file = file_fields5(h);
      if (!files.file((file.flags & kFileDirectory5) != 0, data, (*flags & kSplitBefore5) != 0,
                      (*flags & kSplitAfter5) != 0, file.name))
        return RarHeaders::HeaderDamaged;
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
// against its bytes and each file block against the rules: sound at the end block or where a
// block ends with the file, cut where the file ends inside a block. The first block is the main
// header; blocks after a main header that encrypts them cannot be read and are taken as sound.
RarHeaders walk4(Window& w, uint64_t pos, size_t limit, RarVolumeWalk::State& chain) {
  const uint64_t size = w.size();
  pos += sizeof kSignature4;
  // A marker alone, or a first block that is not the main header, the library takes for an empty
  // archive. A main header with nothing after it is one: RAR 4 may leave out its end block.
  if (pos >= size) return RarHeaders::MainHeaderDamaged;
  VolumeFiles files(chain);
  size_t n = 0;
  for (; n < limit && pos < size; ++n) {
    const auto lead = w.at(pos, 7);
    if (!lead) return RarHeaders::Sound;
    if (lead->size() < 7) return RarHeaders::Cut;
    const unsigned hsize = le16(lead->data() + 5);
    if (hsize < 7 || hsize > size - pos) return RarHeaders::Cut;
    // Every field is read from the whole block: reading it may have moved the window.
    const auto header = w.at(pos, hsize);
    if (!header) return RarHeaders::Sound;
    const unsigned char* b = header->data();
    const unsigned char type = b[2];
    const unsigned flags = le16(b + 3);
    if (n == 0 && type != kMainBlock4) return RarHeaders::MainHeaderDamaged;
    if (const auto covers = crc_covers4(n == 0, type, flags, hsize); covers) {
      const uint32_t crc = crc32_update(0, std::as_bytes(header->subspan(2, *covers)));
      if ((crc & 0xFFFF) != le16(b)) return n == 0 ? RarHeaders::MainHeaderDamaged : RarHeaders::HeaderDamaged;
    }
    if (type == kEndBlock4) return files.end((flags & kEndNextVolume4) != 0) ? RarHeaders::Sound : RarHeaders::HeaderDamaged;
    if (type == kMainBlock4 && (flags & kEncryptedHeaders4)) return RarHeaders::Sound;
    if (n == 0) files.main((flags & kMainVolume4) != 0, (flags & kMainFirstVolume4) != 0);
    const bool file = type == kFileBlock4 || type == kServiceBlock4;
    const bool large = file && (flags & kLargeFile4);
    uint64_t data = 0;
    if (flags & kLongBlock4) {
      if (hsize < 11) return RarHeaders::Cut;
      data = le32(b + 7);
      if (large) {
        if (hsize < kBlockStart4) return RarHeaders::Cut;
        data |= static_cast<uint64_t>(le32(b + 32)) << 32;
      }
    }
    if (type == kFileBlock4) {
      // As the library reads a block too short for its fields: what is missing reads 0.
      std::array<unsigned char, kNameAt4> fixed{};
      std::copy_n(b, std::min<size_t>(hsize, fixed.size()), fixed.begin());
      const size_t name_at = std::min<size_t>(hsize, kNameAt4 + (large ? kLargeSizes4 : 0));
      const size_t name_end = std::min<size_t>(hsize, name_at + le16(fixed.data() + kNameSizeAt4));
      const bool folder = (flags & kDictionaryBits4) == kDictionaryBits4 ||
                          (fixed[kUnpackVersionAt4] < kFolderFlagVersion4 &&
                           (le32(fixed.data() + kAttributesAt4) & kFolderAttribute4));
      if (!files.file(folder, data, (flags & kSplitBefore4) != 0, (flags & kSplitAfter4) != 0,
                      header->subspan(name_at, name_end - name_at)))
        return RarHeaders::HeaderDamaged;
    }
    if (data > size - pos - hsize) return RarHeaders::Cut;
    pos += hsize + data;
  }
  if (n == limit) return RarHeaders::Sound;
  return files.end(false) ? RarHeaders::Sound : RarHeaders::HeaderDamaged;
}

RarHeaders walk(Window& w, const ArchiveStart& start, size_t limit, RarVolumeWalk::State& chain) {
  return start.rar5 ? walk5(w, start.at + sizeof kSignature5, limit, chain) : walk4(w, start.at, limit, chain);
}

// What the checks of a file's first bytes tell: whether the library may be given it, and whether
// the library may go on from it to a next volume.
struct VolumeStart {
  bool opened = false;
  bool may_open = true;
  bool volume = false;
  bool new_numbering = true;
};

bool survivable_at(std::span<const unsigned char> s, size_t at, const std::optional<std::string>& password,
                   KeyCache& keys) {
  return main_header5(s, at).survivable &&
         (!password || password->empty() || encrypted_main_header5(s, at, *password, keys).survivable);
}

// Every RAR 5 signature within the library's search, as it looks for one past a self-extractor's
// code.
bool survivable_anywhere(std::span<const unsigned char> s, const std::optional<std::string>& password, KeyCache& keys) {
  const auto* sig = std::begin(kSignature5);
  const size_t limit = std::min(s.size(), kSignatureSearch);
  for (auto it = s.begin(); (it = std::search(it, s.begin() + limit, sig, std::end(kSignature5))) != s.begin() + limit; ++it)
    if (!survivable_at(s, static_cast<size_t>(it - s.begin()), password, keys)) return false;
  return true;
}

// The main header where the library takes the archive to begin, checked and read; with a
// password, the one behind header encryption too.
MainHeader main_header_at(std::span<const unsigned char> s, const ArchiveStart& start,
                          const std::optional<std::string>& password, KeyCache& keys) {
  if (!start.rar5) {
    const size_t at = static_cast<size_t>(start.at) + sizeof kSignature4;
    if (s.size() < at + 7) return {};
    const unsigned flags = le16(s.data() + at + 3);
    return MainHeader{true, (flags & kMainVolume4) != 0, (flags & kMainNewNumbering4) != 0};
  }
  MainHeader m = main_header5(s, static_cast<size_t>(start.at));
  if (!password || password->empty()) return m;
  const MainHeader behind = encrypted_main_header5(s, static_cast<size_t>(start.at), *password, keys);
  m.survivable = m.survivable && behind.survivable;
  m.volume = m.volume || behind.volume;
  return m;
}

// Whether the file's first bytes `s` hold its signature at 0 and the whole header after it, of
// the kinds read without a key: then the library takes that header without searching further.
bool starts_whole(std::span<const unsigned char> s) {
  const auto start = first_signature(s);
  if (!start || start->at != 0) return false;
  if (!start->rar5) return s.size() >= sizeof kSignature4 + 7 && le16(s.data() + sizeof kSignature4 + 5) <= s.size() - sizeof kSignature4;
  Cursor c(s);
  c.skip(sizeof kSignature5 + 4);
  const auto size = c.vint();
  if (!size || *size > s.size() - c.pos()) return false;
  Cursor h(s.subspan(c.pos()));
  const auto type = h.vint();
  return type && *type != kEncryptionHeaderType;
}

VolumeStart start_of(const std::string& path, const std::optional<std::string>& password, KeyCache& keys) {
  VolumeStart v;
  auto f = File::open_read(path);
  if (!f) return v;
  v.opened = true;
  auto size = f->size();
  if (!size) return v;
  // Nearly every file begins with its signature and header, which a short read holds. Not
  // zeroed: only what is read is looked at.
  std::unique_ptr<unsigned char[]> bytes;
  std::span<const unsigned char> buf;
  bool at_start = false;
  for (const size_t want : {kShortRead, kReadLimit}) {
    const auto room = static_cast<size_t>(std::min<uint64_t>(*size, want));
    auto grown = std::make_unique_for_overwrite<unsigned char[]>(room);
    std::copy(buf.begin(), buf.end(), grown.get());
    auto n = read_full(*f, std::as_writable_bytes(std::span(grown.get() + buf.size(), room - buf.size())));
    if (!n) return v;
    bytes = std::move(grown);
    buf = std::span<const unsigned char>(bytes.get(), buf.size() + *n);
    at_start = starts_whole(buf);
    if (buf.size() < want || at_start) break;
  }
  // With no signature there is no RAR 5 one either: nothing the library could choke on.
  const auto start = first_signature(buf);
  if (!start) return v;
  const MainHeader m = main_header_at(buf, *start, password, keys);
  // A signature at the very start the library takes at once, else it searches on.
  if (!(at_start ? m.survivable : survivable_anywhere(buf, password, keys))) {
    v.may_open = false;
    return v;
  }
  Window w(buf);
  RarVolumeWalk::State alone;
  v.may_open = walk(w, *start, 1, alone) != RarHeaders::MainHeaderDamaged;
  v.volume = m.volume;
  v.new_numbering = m.new_numbering;
  return v;
}

bool ascii_iequal(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
           return std::towlower(x) == std::towlower(y);
         });
}

}  // namespace

bool rar_main_header_is_survivable(std::span<const unsigned char> s, const std::optional<std::string>& password) {
  KeyCache keys;
  return survivable_anywhere(s, password, keys);
}

bool rar_file_may_open(const std::string& path, const std::optional<std::string>& password) {
  KeyCache keys;
  return start_of(path, password, keys).may_open;
}

std::string rar_next_volume_name(const std::string& path, bool new_numbering) {
  // The library counts in wide characters: a name's letters are counted up as characters.
  std::wstring name = to_wide(path);
  const size_t slash = name.rfind(L'/');
  const size_t base = slash == std::wstring::npos ? 0 : slash + 1;
  size_t ext = name.rfind(L'.');
  if (ext == std::wstring::npos || ext < base) {
    ext = name.size();
    name += L".rar";
  } else if (ext + 1 == name.size() || ascii_iequal(std::wstring_view(name).substr(ext), L".exe") ||
             ascii_iequal(std::wstring_view(name).substr(ext), L".sfx")) {
    name.replace(ext, std::wstring::npos, L".rar");
  }
  auto digit = [&](size_t i) { return name[i] >= L'0' && name[i] <= L'9'; };
  if (new_numbering) {
    // The volume number: the name's last digits, or of a name with several numbers the first after
    // a dot ("v.part1of3.rar"). A name with no digit has its first character counted up.
    size_t at = name.size() - 1;
    while (at > base && !digit(at)) --at;
    size_t before = at;
    while (before > base && digit(before)) --before;
    const size_t dot = name.find(L'.', base);
    for (; before > base && name[before] != L'.'; --before) {
      if (digit(before)) {
        if (dot < before) at = before;
        break;
      }
    }
    // A carry past the number's first digit makes it a digit longer ("v.part9" to "v.part10").
    while (++name[at] == L'9' + 1) {
      name[at] = L'0';
      if (at == base || !digit(at - 1)) {
        name.insert(at, 1, L'1');
        break;
      }
      --at;
    }
  } else if (ext + 3 >= name.size() || !digit(ext + 2) || !digit(ext + 3)) {
    name.replace(ext + 2, std::wstring::npos, L"00");  // "v.rar" to "v.r00"
  } else {
    // The extension counts up from its last character: "v.r99" to "v.s00", "v.999" to "v.a00".
    size_t at = name.size() - 1;
    while (++name[at] == L'9' + 1) {
      if (at == 0 || name[at - 1] == L'.') {
        name[at] = L'a';
        break;
      }
      name[at] = L'0';
      --at;
    }
  }
  return from_wide(name.data(), name.size());
}

std::optional<size_t> rar_volume_set_may_open(const std::string& first, const std::optional<std::string>& password) {
  KeyCache keys;
  std::string path = first;
  VolumeStart v = start_of(path, password, keys);
  for (size_t i = 0;; ++i) {
    if (!v.may_open) return i;
    if (!v.volume) return std::nullopt;
    // As the library goes on: the next name, else the old scheme's, for a set renamed to it.
    std::string next = rar_next_volume_name(path, v.new_numbering);
    VolumeStart n = start_of(next, password, keys);
    if (!n.opened && v.new_numbering) {
      next = rar_next_volume_name(path, false);
      n = start_of(next, password, keys);
    }
    if (!n.opened) return std::nullopt;
    path = std::move(next);
    v = n;
  }
}

RarHeaders RarVolumeWalk::next(const std::string& path) {
  auto f = File::open_read(path);
  if (!f) return RarHeaders::Sound;
  auto size = f->size();
  if (!size) return RarHeaders::Sound;
  const auto start = find_start(*f, *size);
  if (!start) return RarHeaders::Sound;
  Window w(*f, *size);
  return walk(w, *start, SIZE_MAX, state_);
}

RarHeaders rar_file_headers(const std::string& path) { return RarVolumeWalk().next(path); }

}  // namespace kelvad
