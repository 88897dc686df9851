// A streaming tar reader: POSIX ustar and pax (IEEE 1003.1), GNU long names and sparse members
// (old GNU, pax 0.0, 0.1 and 1.0), v7. Extension members are applied to the member they describe.
#include "engine/tarball/tar_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace kelvad::tar {

namespace {

constexpr size_t kInputSize = 64 * 1024;
constexpr size_t kAfterSeekRefill = 4 * 1024;

// ustar header layout (offset, length).
constexpr size_t kNameAt = 0, kNameLen = 100;
constexpr size_t kMtimeAt = 136, kMtimeLen = 12;
constexpr size_t kSizeAt = 124, kSizeLen = 12;
constexpr size_t kChksumAt = 148, kChksumLen = 8;
constexpr size_t kTypeAt = 156;
constexpr size_t kLinkAt = 157, kLinkLen = 100;
constexpr size_t kMagicAt = 257;
constexpr size_t kPrefixAt = 345, kPrefixLen = 155;
// Old GNU sparse header: four (offset, numbytes) pairs, the extension flag, the real size.
constexpr size_t kOldSparseAt = 386, kOldSparseCount = 4;
constexpr size_t kOldIsExtendedAt = 482;
constexpr size_t kOldRealSizeAt = 483;
// A sparse extension block: 21 pairs, then its own extension flag.
constexpr size_t kExtSparseCount = 21, kExtIsExtendedAt = 504;

// Bounds a member's size, so that size + padding and every sum over the data stays in 64 bits.
constexpr uint64_t kMaxMemberSize = uint64_t{1} << 62;

using Block = std::array<unsigned char, kBlockSize>;

std::span<const unsigned char> field(const Block& b, size_t at, size_t len) { return {b.data() + at, len}; }

// A NUL-terminated text field.
std::string text_field(const Block& b, size_t at, size_t len) {
  const auto f = field(b, at, len);
  const auto end = std::find(f.begin(), f.end(), 0);
  return std::string(f.begin(), end);
}

Error bad_number(std::string_view what) { return Error(std::string(kBadNumberStep) + std::string(what)); }

bool all_blank(std::span<const unsigned char> f) {
  return std::all_of(f.begin(), f.end(), [](unsigned char c) { return c == 0 || c == ' '; });
}

// A decimal number of a pax record or a sparse map line.
std::optional<uint64_t> parse_decimal(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

struct Region {
  uint64_t offset;
  uint64_t length;
};

// Pending extensions for the next member.
struct Pending {
  std::optional<std::string> long_name, long_link;
  bool have_pax = false;
  std::optional<std::string> path, linkpath;
  std::optional<uint64_t> size, mtime;
  // GNU sparse records.
  std::optional<std::string> sparse_name;
  std::optional<uint64_t> sparse_size, sparse_major;
  std::vector<Region> sparse_map;
  bool sparse_map_seen = false;
  bool any() const { return long_name || long_link || have_pax; }
};

}  // namespace

std::optional<uint64_t> parse_number(std::span<const unsigned char> f) {
  if (f.empty()) return std::nullopt;
  if (f[0] & 0x80) {
    // Base-256: 0x80 marks a positive number in the remaining bits; 0xFF a negative one.
    if (f[0] != 0x80) return std::nullopt;
    uint64_t v = 0;
    for (size_t i = 1; i < f.size(); ++i) {
      if (v >> 56) return std::nullopt;
      v = v << 8 | f[i];
    }
    return v;
  }
  // Format note: read as GNU tar reads it. One leading NUL is passed over, as an old writer put
  // there when the field before it overflowed; then blanks. The digits end at the first NUL or
  // blank, and what stands after that is not looked at; a field without digits is 0.
  size_t i = f[0] == 0 ? 1 : 0;
  while (i < f.size() && f[i] == ' ') ++i;
  uint64_t v = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (v >> 61) return std::nullopt;
    v = v << 3 | (f[i] - '0');
  }
  if (i < f.size() && f[i] != ' ' && f[i] != 0) return std::nullopt;
  return v;
}

struct TarReader::State {
  std::unique_ptr<ByteSource> src;
  SeekableSource* seekable = nullptr;
  std::optional<uint64_t> src_size;
  std::unique_ptr<std::byte[]> in = std::make_unique_for_overwrite<std::byte[]>(kInputSize);
  size_t in_pos = 0, in_len = 0;
  uint64_t offset = 0;  // of the next byte handed out
  bool src_ended = false;
  size_t refill = kInputSize;
  std::optional<Error> error;
  bool seen_pax = false;  // a pax header has been met: the archive is plainly pax

  // The current member.
  uint64_t stored_left = 0;  // bytes of its stored data not yet consumed
  uint64_t padding = 0;      // zero bytes after its data up to the block boundary
  bool sparse = false;
  std::vector<Region> regions;
  size_t region = 0;
  uint64_t logical = 0, logical_size = 0;

  Error stick(Error e) {
    error = e;
    return e;
  }

  // Up to buf.size() bytes from the input; fewer only at its end.
  Result<size_t> input(std::span<std::byte> buf) {
    size_t got = 0;
    while (got < buf.size()) {
      if (in_pos < in_len) {
        const size_t n = std::min(buf.size() - got, in_len - in_pos);
        std::memcpy(buf.data() + got, in.get() + in_pos, n);
        in_pos += n;
        got += n;
        continue;
      }
      if (src_ended) break;
      // Large reads bypass the buffer.
      if (buf.size() - got >= kInputSize) {
        auto n = src->read(buf.subspan(got));
        if (!n) return fail(n.error());
        if (*n == 0) src_ended = true;
        got += *n;
        continue;
      }
      auto n = src->read({in.get(), refill});
      refill = kInputSize;
      if (!n) return fail(n.error());
      if (*n == 0) src_ended = true;
      in_pos = 0;
      in_len = *n;
    }
    offset += got;
    return got;
  }

  // Passes over n bytes; false when the input ends first.
  Result<bool> skip(uint64_t n) {
    const uint64_t buffered = in_len - in_pos;
    if (n <= buffered) {
      in_pos += n;
      offset += n;
      return true;
    }
    if (seekable) {
      if (!src_size) {
        auto sz = seekable->size();
        if (!sz) return fail(sz.error());
        src_size = *sz;
      }
      if (n > *src_size - std::min(*src_size, offset)) return false;
      if (auto r = seekable->seek(offset + n); !r) return fail(r.error());
      offset += n;
      in_pos = in_len = 0;
      // A header comes next, and most likely another seek after it: read little.
      refill = kAfterSeekRefill;
      return true;
    }
    // Read through into the input buffer itself, which then holds what follows: the skipped
    // bytes are copied nowhere.
    offset += buffered;
    n -= buffered;
    in_pos = in_len = 0;
    while (n > 0) {
      if (src_ended) return false;
      auto got = src->read({in.get(), kInputSize});
      if (!got) return fail(got.error());
      if (*got == 0) src_ended = true;
      const size_t used = static_cast<size_t>(std::min<uint64_t>(n, *got));
      in_pos = used;
      in_len = *got;
      offset += used;
      n -= used;
    }
    return true;
  }

  // The current member's stored data.
  Result<size_t> stored(std::span<std::byte> buf) {
    if (buf.size() > stored_left) buf = buf.first(static_cast<size_t>(stored_left));
    if (buf.empty()) return 0;
    auto n = input(buf);
    if (!n) return fail(n.error());
    stored_left -= *n;
    if (*n < buf.size()) stored_left = 0, padding = 0, truncated = true;
    return *n;
  }
  bool truncated = false;  // the input ended inside the current member

  Result<size_t> stored_exact(std::span<std::byte> buf, std::string_view short_text) {
    auto n = stored(buf);
    if (!n) return fail(n.error());
    if (*n < buf.size()) return fail(std::string(short_text));
    return *n;
  }

  // Moves past the rest of the current member.
  Result<void> finish_member() {
    const uint64_t left = stored_left + padding;
    stored_left = padding = 0;
    sparse = false;
    regions.clear();
    if (truncated) {
      truncated = false;
      return fail(std::string(kSkipEofText));
    }
    auto ok = skip(left);
    if (!ok) return fail(ok.error());
    if (!*ok) return fail(std::string(kSkipEofText));
    return {};
  }

  void start_member(uint64_t size) {
    stored_left = size;
    padding = (kBlockSize - size % kBlockSize) % kBlockSize;
    truncated = false;
  }

  // The next block without consuming it; none when fewer than a block's bytes are left.
  Result<const unsigned char*> peek_block() {
    if (in_len - in_pos < kBlockSize && !src_ended) {
      std::memmove(in.get(), in.get() + in_pos, in_len - in_pos);
      in_len -= in_pos;
      in_pos = 0;
      while (in_len < kBlockSize && !src_ended) {
        auto n = src->read({in.get() + in_len, kInputSize - in_len});
        if (!n) return fail(n.error());
        if (*n == 0) src_ended = true;
        in_len += *n;
      }
    }
    if (in_len - in_pos < kBlockSize) return nullptr;
    return reinterpret_cast<const unsigned char*>(in.get() + in_pos);
  }

  // One header block; none when the input ends on the boundary.
  Result<std::optional<Block>> header() {
    Block b;
    auto n = input(std::as_writable_bytes(std::span(b)));
    if (!n) return fail(n.error());
    if (*n == 0) return std::optional<Block>();
    if (*n < kBlockSize) return fail(std::string(kShortBlockText));
    return std::optional<Block>(b);
  }

  // An extension member's data, held whole: it is small by its nature and capped.
  Result<std::string> extension(uint64_t size) {
    if (size > kMaxExtensionSize) return fail(std::string(kExtensionTooLargeText));
    start_member(size);
    std::string data(static_cast<size_t>(size), '\0');
    auto n = stored_exact(std::as_writable_bytes(std::span(data)), kExtensionReadText);
    if (!n) return fail(n.error());
    if (auto r = finish_member(); !r) return fail(Error(std::string(kExtensionReadText)));
    return data;
  }

  Result<size_t> read_sparse(std::span<std::byte> buf);
  // Zero bytes from the logical position to the next region or the end; 0 inside a region.
  uint64_t hole() {
    if (!sparse || logical >= logical_size) return 0;
    while (region < regions.size() && logical >= regions[region].offset + regions[region].length) ++region;
    if (region < regions.size() && logical >= regions[region].offset) return 0;
    return (region < regions.size() ? regions[region].offset : logical_size) - logical;
  }
  Result<void> read_sparse_map_v1();
  Result<void> read_extension(char type, uint64_t size, Pending& p);
  // Rare headers: cold, so that they take nothing from the inlining budget of the member loop.
  [[gnu::cold]] Result<void> read_metadata(char type, uint64_t size);
  Result<uint64_t> data_size(const Block& b, const Member& m, const Pending& p, uint64_t declared);
  Result<void> start_old_gnu_sparse(const Block& b);
  Result<void> start_pax_sparse(Pending& p);
  Result<std::optional<Member>> next();
};

namespace {

bool checksum_ok(std::span<const unsigned char, kBlockSize> b) {
  auto want = parse_number(b.subspan(kChksumAt, kChksumLen));
  if (!want) return false;
  // Format note: the sum is taken with the checksum field as blanks; some old writers summed
  // signed chars, so either sum is accepted.
  uint64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < kBlockSize; ++i) {
    const bool in_field = i >= kChksumAt && i < kChksumAt + kChksumLen;
    const unsigned char c = in_field ? ' ' : b[i];
    unsigned_sum += c;
    signed_sum += static_cast<signed char>(c);
  }
  return *want == unsigned_sum || static_cast<int64_t>(*want) == signed_sum;
}

// Applies one pax record to the pending state.
Result<void> apply_pax(Pending& p, std::string_view key, std::string_view value) {
  auto number = [&](std::string_view what) -> Result<uint64_t> {
    auto v = parse_decimal(value);
    if (!v) return fail(bad_number(what));
    return *v;
  };
  if (key == "path") {
    p.path = std::string(value);
  } else if (key == "linkpath") {
    p.linkpath = std::string(value);
  } else if (key == "size") {
    auto v = number("size");
    if (!v) return fail(v.error());
    p.size = *v;
  } else if (key == "mtime") {
    // Seconds with an optional fraction; a time before 1970 is given as none.
    p.mtime = parse_decimal(value.substr(0, value.find('.')));
  } else if (key == "GNU.sparse.name") {
    p.sparse_name = std::string(value);
  } else if (key == "GNU.sparse.size" || key == "GNU.sparse.realsize") {
    auto v = number("sparse size");
    if (!v) return fail(v.error());
    p.sparse_size = *v;
  } else if (key == "GNU.sparse.major") {
    auto v = number("sparse version");
    if (!v) return fail(v.error());
    p.sparse_major = *v;
  } else if (key == "GNU.sparse.offset") {
    // Version 0.0: the pairs repeat in order.
    auto v = number("sparse offset");
    if (!v) return fail(v.error());
    if (p.sparse_map.size() >= kMaxSparseRegions) return fail(std::string(kBadSparseMapText));
    p.sparse_map.push_back({*v, 0});
    p.sparse_map_seen = true;
  } else if (key == "GNU.sparse.numbytes") {
    auto v = number("sparse numbytes");
    if (!v) return fail(v.error());
    if (p.sparse_map.empty()) return fail(std::string(kBadSparseMapText));
    p.sparse_map.back().length = *v;
  } else if (key == "GNU.sparse.map") {
    // Version 0.1: "offset,size,offset,size,...".
    p.sparse_map.clear();
    p.sparse_map_seen = true;
    if (!value.empty()) {
      std::vector<uint64_t> nums;
      size_t start = 0;
      for (;;) {
        const size_t comma = value.find(',', start);
        auto v = parse_decimal(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!v) return fail(bad_number("sparse map"));
        nums.push_back(*v);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      if (nums.size() % 2) return fail(std::string(kBadSparseMapText));
      for (size_t i = 0; i < nums.size(); i += 2) p.sparse_map.push_back({nums[i], nums[i + 1]});
    }
  }
  return {};
}

// "length key=value\n" records; the length counts the whole record.
Result<void> parse_pax(Pending& p, std::string_view data) {
  while (!data.empty()) {
    const size_t sp = data.find(' ');
    if (sp == std::string_view::npos) return fail(std::string(kBadPaxRecordText));
    auto len = parse_decimal(data.substr(0, sp));
    if (!len || *len <= sp + 1 || *len > data.size() || data[*len - 1] != '\n')
      return fail(std::string(kBadPaxRecordText));
    const std::string_view rec = data.substr(sp + 1, *len - sp - 2);
    const size_t eq = rec.find('=');
    if (eq == std::string_view::npos) return fail(std::string(kBadPaxRecordText));
    if (auto r = apply_pax(p, rec.substr(0, eq), rec.substr(eq + 1)); !r) return r;
    data.remove_prefix(*len);
  }
  return {};
}

// A Solaris ACL body as bsdtar reads it: octal digits up to a NUL, then the entries as text.
// The number's bits above the low 18 give the kind: POSIX.1e (01000000) or NFSv4 (03000000).
bool solaris_acl_ok(std::string_view body) {
  const size_t nul = body.find('\0');
  if (nul == std::string_view::npos || nul + 1 == body.size()) return false;
  uint64_t v = 0;
  for (const char c : body.substr(0, nul)) {
    if (c < '0' || c > '7') return false;
    v = v << 3 | static_cast<uint64_t>(c - '0');
    if (v > 077777777) return false;
  }
  const uint64_t kind = v & ~uint64_t{0777777};
  return kind == 01000000 || kind == 03000000;
}

// Stops a sparse map from reading outside the member or writing one byte twice.
Result<void> check_regions(const std::vector<Region>& regions, uint64_t logical_size, uint64_t stored_size) {
  uint64_t end = 0, data = 0;
  for (const Region& r : regions) {
    if (r.offset < end || r.length > logical_size || r.offset > logical_size - r.length)
      return fail(std::string(kBadSparseMapText));
    end = r.offset + r.length;
    data += r.length;
    if (data > stored_size) return fail(std::string(kBadSparseMapText));
  }
  return {};
}

}  // namespace

// Version 1.0 keeps the map at the start of the data: decimal numbers, one a line, the count
// first, padded with NULs to a block boundary.
Result<void> TarReader::State::read_sparse_map_v1() {
  uint64_t consumed = 0;
  auto line = [&]() -> Result<uint64_t> {
    std::string digits;
    for (;;) {
      std::byte c;
      auto n = stored(std::span(&c, 1));
      if (!n) return fail(n.error());
      if (*n == 0) return fail(std::string(kBadSparseMapText));
      ++consumed;
      const char ch = static_cast<char>(c);
      if (ch == '\n') break;
      if (digits.size() == 20) return fail(std::string(kBadSparseMapText));
      digits += ch;
    }
    auto v = parse_decimal(digits);
    if (!v) return fail(bad_number("sparse map"));
    return *v;
  };
  auto count = line();
  if (!count) return fail(count.error());
  if (*count > kMaxSparseRegions) return fail(std::string(kBadSparseMapText));
  for (uint64_t i = 0; i < *count; ++i) {
    auto off = line();
    if (!off) return fail(off.error());
    auto len = line();
    if (!len) return fail(len.error());
    regions.push_back({*off, *len});
  }
  const uint64_t pad = (kBlockSize - consumed % kBlockSize) % kBlockSize;
  if (pad > stored_left) return fail(std::string(kBadSparseMapText));
  std::array<std::byte, kBlockSize> sink;
  if (auto n = stored_exact(std::span(sink).first(static_cast<size_t>(pad)), kBadSparseMapText); !n) return fail(n.error());
  return {};
}

// One piece per call, all hole or all data, so that a writer can seek over every hole.
Result<size_t> TarReader::State::read_sparse(std::span<std::byte> buf) {
  if (buf.empty() || logical >= logical_size) return 0;
  if (const uint64_t zeros = hole(); zeros > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros, buf.size()));
    std::memset(buf.data(), 0, n);
    logical += n;
    return n;
  }
  const uint64_t left = regions[region].offset + regions[region].length - logical;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
  auto n = stored(buf.first(want));
  if (!n) return fail(n.error());
  logical += *n;
  if (*n < want) logical = logical_size;  // the input ended: no more data, next() reports it
  return *n;
}

namespace {

enum class Form { Old, Gnu, Ustar };

// "ustar\0" is POSIX (ustar or pax), "ustar " is GNU; anything else an old tar.
Form form_of(const Block& b) {
  if (std::memcmp(b.data() + kMagicAt, "ustar\0", 6) == 0) return Form::Ustar;
  if (std::memcmp(b.data() + kMagicAt, "ustar ", 6) == 0) return Form::Gnu;
  return Form::Old;
}

Result<uint64_t> header_size(const Block& b) {
  const std::optional<uint64_t> size = parse_number(field(b, kSizeAt, kSizeLen));
  if (!size || *size > kMaxMemberSize) return fail(bad_number("size"));
  return *size;
}

// The member a header describes, its extensions applied: names, link and time.
Member describe(const Block& b, const Pending& p) {
  Member m;
  m.type = static_cast<char>(b[kTypeAt]);
  std::string name = text_field(b, kNameAt, kNameLen);
  if (std::memcmp(b.data() + kMagicAt, "ustar\0", 6) == 0) {
    std::string prefix = text_field(b, kPrefixAt, kPrefixLen);
    if (!prefix.empty()) name = prefix + "/" + name;
  }
  m.path = p.long_name ? *p.long_name : p.sparse_name ? *p.sparse_name : p.path ? *p.path : std::move(name);
  m.link = p.long_link ? *p.long_link : p.linkpath ? *p.linkpath : text_field(b, kLinkAt, kLinkLen);
  // A time field left empty is no time, not 1970.
  const auto mtime = field(b, kMtimeAt, kMtimeLen);
  m.mtime = p.mtime ? p.mtime : all_blank(mtime) ? std::nullopt : parse_number(mtime);
  return m;
}

// (offset, numbytes) pairs of an old GNU sparse map, up to `count`, ending at a blank pair.
Result<void> take_old_sparse_pairs(const Block& b, size_t at, size_t count, std::vector<Region>& regions) {
  for (size_t i = 0; i < count; ++i) {
    const auto off_f = field(b, at + i * 24, 12), len_f = field(b, at + i * 24 + 12, 12);
    if (all_blank(off_f) && all_blank(len_f)) break;
    auto off = parse_number(off_f);
    auto len = parse_number(len_f);
    if (!off || !len) return fail(bad_number("sparse map"));
    if (regions.size() >= kMaxSparseRegions) return fail(std::string(kBadSparseMapText));
    regions.push_back({*off, *len});
  }
  return {};
}

}  // namespace

// Consumes a GNU long name or long link ('L', 'K') or a pax extended header ('x', 'X') into the
// pending extensions of the member that follows, and a pax global header ('g').
Result<void> TarReader::State::read_extension(char type, uint64_t size, Pending& p) {
  if (type == 'x' || type == 'X' || type == 'g') {
    if (type != 'g' && p.have_pax) return fail(std::string(kTwoPaxText));
    auto data = extension(size);
    if (!data) return fail(data.error());
    if (type == 'g') {
      // Format note: global records are metadata, never a member. They are parsed all the same,
      // so that a member whose type byte was damaged into 'g' fails as damage rather than
      // vanishing, then dropped: they are not applied to later members.
      Pending dropped;
      return parse_pax(dropped, *data);
    }
    p.have_pax = true;
    return parse_pax(p, *data);
  }
  auto data = extension(size);
  if (!data) return fail(data.error());
  auto& slot = type == 'L' ? p.long_name : p.long_link;
  if (slot) return fail(std::string(type == 'L' ? kTwoLongNamesText : kTwoLongLinksText));
  slot = data->substr(0, data->find('\0'));
  return {};
}

// Format note: a GNU volume label ('V') and a Solaris ACL ('A', named after the member it
// belongs to) are metadata, never members. An ACL's body is checked, so that a member whose type
// byte was damaged into 'A' fails as damage rather than vanishing.
Result<void> TarReader::State::read_metadata(char type, uint64_t size) {
  if (type == 'V') {
    start_member(size);
    return finish_member();
  }
  auto body = extension(size);
  if (!body) return fail(body.error());
  if (!solaris_acl_ok(*body)) return fail(std::string(kBadAclText));
  return {};
}

// How many data bytes follow the header: the declared size, except where the type carries none.
Result<uint64_t> TarReader::State::data_size(const Block& b, const Member& m, const Pending& p, uint64_t declared) {
  switch (m.type) {
    case '2': case '3': case '4': case '5': case '6':
      // Format note: links, devices, FIFOs and folders have no data blocks, though some writers
      // put the size of what they stand for in the field.
      return 0;
    case 'D':
      return declared;  // a GNU dumpdir: its data lists the folder's names
    case '1':
      break;
    default:
      return m.is_dir ? 0 : declared;
  }
  // Format note: a hard link carries a body only in pax (POSIX.1-2001 allows one); old and GNU
  // writers put the target's size in the field. A ustar header could be either, and the data
  // is there only when what follows is not a header.
  if (declared == 0 || p.have_pax || seen_pax) return declared;
  if (form_of(b) != Form::Ustar) return 0;
  auto next = peek_block();
  if (!next) return fail(next.error());
  if (!*next) return 0;
  const std::span<const unsigned char, kBlockSize> after(*next, kBlockSize);
  const bool is_header = std::all_of(after.begin(), after.end(), [](unsigned char c) { return c == 0; }) || checksum_ok(after);
  return is_header ? 0 : declared;
}

// Old GNU sparse ('S'): the map is in the header and in the extension blocks after it.
Result<void> TarReader::State::start_old_gnu_sparse(const Block& b) {
  // Format note: read as libarchive reads it, so that a header damaged into 'S' keeps its data.
  // A real size whose first byte is NUL was never written: the member is its stored data.
  const auto real_field = field(b, kOldRealSizeAt, 12);
  auto real = real_field[0] == 0 ? std::optional<uint64_t>(stored_left) : parse_number(real_field);
  if (!real) return fail(bad_number("sparse size"));
  if (auto r = take_old_sparse_pairs(b, kOldSparseAt, kOldSparseCount, regions); !r) return r;
  for (bool extended = b[kOldIsExtendedAt] != 0; extended;) {
    auto e = header();
    if (!e) return fail(e.error());
    if (!*e) return fail(std::string(kShortBlockText));
    if (auto r = take_old_sparse_pairs(**e, 0, kExtSparseCount, regions); !r) return r;
    extended = (**e)[kExtIsExtendedAt] != 0;
  }
  // A map without entries is the stored data as one region from the start, zeros after it up
  // to the real size; a real size below the stored data then fails as a bad map.
  if (regions.empty() && stored_left > 0) regions.push_back({0, stored_left});
  logical_size = *real;
  return {};
}

// pax sparse records: the map in the records (0.0, 0.1), or at the start of the data (1.0).
Result<void> TarReader::State::start_pax_sparse(Pending& p) {
  if (!p.sparse_size) return fail(std::string(kBadSparseMapText));
  if (p.sparse_major && *p.sparse_major == 1) {
    if (auto r = read_sparse_map_v1(); !r) return r;
  } else {
    regions = std::move(p.sparse_map);
  }
  logical_size = *p.sparse_size;
  return {};
}

Result<std::optional<Member>> TarReader::State::next() {
  if (auto r = finish_member(); !r) return fail(r.error());
  Pending p;
  for (;;) {
    auto h = header();
    if (!h) return fail(h.error());
    if (!*h || std::all_of((*h)->begin(), (*h)->end(), [](unsigned char c) { return c == 0; })) {
      if (p.any()) return fail(std::string(kDanglingExtensionText));
      return std::optional<Member>();
    }
    const Block& b = **h;
    if (!checksum_ok(b)) return fail(std::string(kChecksumText));
    auto size = header_size(b);
    if (!size) return fail(size.error());
    const char type = static_cast<char>(b[kTypeAt]);
    if (type == 'L' || type == 'K' || type == 'x' || type == 'X' || type == 'g') {
      if (type == 'x' || type == 'X' || type == 'g') seen_pax = true;
      if (auto r = read_extension(type, *size, p); !r) return fail(r.error());
      continue;
    }
    if (type == 'V' || type == 'A') {
      if (auto r = read_metadata(type, *size); !r) return fail(r.error());
      continue;
    }

    Member m = describe(b, p);
    m.is_dir = type == '5' || type == 'D' || ((type == '0' || type == '\0') && m.path.ends_with('/'));
    const uint64_t declared = p.size ? *p.size : *size;
    if (declared > kMaxMemberSize) return fail(bad_number("size"));
    auto stored_size = data_size(b, m, p, declared);
    if (!stored_size) return fail(stored_size.error());
    start_member(*stored_size);
    if (m.is_dir) {
      // A folder's data (a dumpdir's names) is passed over, never handed out.
      padding += stored_left;
      stored_left = 0;
    }
    m.size = m.is_dir ? 0 : *stored_size;
    if (type == 'S') {
      if (auto r = start_old_gnu_sparse(b); !r) return fail(r.error());
      sparse = true;
    } else if (p.sparse_map_seen || (p.sparse_major && *p.sparse_major == 1)) {
      if (auto r = start_pax_sparse(p); !r) return fail(r.error());
      sparse = true;
    }
    if (sparse) {
      if (auto r = check_regions(regions, logical_size, stored_left); !r) return fail(r.error());
      region = 0;
      logical = 0;
      m.size = logical_size;
      m.sparse = true;
    }
    return std::optional<Member>(std::move(m));
  }
}

TarReader::TarReader(std::unique_ptr<ByteSource> src) : s_(std::make_unique<State>()) {
  s_->seekable = dynamic_cast<SeekableSource*>(src.get());
  s_->src = std::move(src);
}
TarReader::~TarReader() = default;

Result<std::optional<Member>> TarReader::next() {
  if (s_->error) return fail(*s_->error);
  auto m = s_->next();
  if (!m) return fail(s_->stick(m.error()));
  return m;
}

Result<size_t> TarReader::read(std::span<std::byte> buf) {
  if (s_->error) return fail(*s_->error);
  auto n = s_->sparse ? s_->read_sparse(buf) : s_->stored(buf);
  if (!n) return fail(s_->stick(n.error()));
  return n;
}

uint64_t TarReader::hole_ahead() { return s_->error ? 0 : s_->hole(); }

void TarReader::skip_hole(uint64_t n) { s_->logical += std::min(n, s_->hole()); }

Result<void> TarReader::drain() {
  if (s_->error) return fail(*s_->error);
  std::array<std::byte, 64 * 1024> sink;
  for (;;) {
    auto n = s_->input(sink);
    if (!n) return fail(s_->stick(n.error()));
    if (*n < sink.size()) return {};
  }
}

}  // namespace kelvad::tar
