// The TAR-family engine: plain tar, and GZIP, BZIP2 and XZ files that hold a tarball or one
// compressed file (a single stream).
#include "engine/tarball/tar_engine.h"

#include <sys/stat.h>

#include <array>
#include <cstring>

#include "engine/codec/bzip2.h"
#include "engine/codec/gzip.h"
#include "engine/codec/xz.h"
#include "engine/io/extract_writer.h"
#include "engine/io/file.h"
#include "engine/names.h"
#include "engine/tarball/tar_reader.h"
#include "engine/text/legacy.h"

namespace kelvad {

namespace {

constexpr size_t kProbeSize = 262;
constexpr size_t kMagicAt = 257;
constexpr size_t kCopyBufferSize = 256 * 1024;

enum class Use { Read, Probe };

Result<std::unique_ptr<ByteSource>> open_source(const std::string& path, ArchiveFormat kind, Use use) {
  auto file = File::open_read(path);
  if (!file) return fail(file.error());
  auto up = std::make_unique<File>(std::move(*file));
  switch (kind) {
    case ArchiveFormat::Gzip: {
      auto d = GzipSource::create(std::move(up));
      if (!d) return fail(d.error());
      return std::unique_ptr<ByteSource>(std::move(*d));
    }
    case ArchiveFormat::Bzip2: {
      auto d = Bzip2Source::create(std::move(up));
      if (!d) return fail(d.error());
      return std::unique_ptr<ByteSource>(std::move(*d));
    }
    case ArchiveFormat::Xz: {
      auto d = XzSource::create(std::move(up), use == Use::Probe ? XzSource::Mode::Concatenated
                                                                 : XzSource::Mode::FirstStream);
      if (!d) return fail(d.error());
      return std::unique_ptr<ByteSource>(std::move(*d));
    }
    default:
      return std::unique_ptr<ByteSource>(std::move(up));
  }
}

std::string lossy(std::string_view bytes) {
  return text::decode_utf8_lossy({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

std::string member_name(const tar::Member& m) { return nfc(normalize_separators(lossy(m.path))); }

// `tar -cf a.tar .` names its members "./", "./a", ...: the "./" names the destination itself
// and is passed over before the safe join, which refuses a leading ".". Listing keeps it.
std::string_view without_dot_prefix(std::string_view name) {
  while (name.starts_with("./")) {
    name.remove_prefix(2);
    while (name.starts_with('/')) name.remove_prefix(1);
  }
  return name == "." ? std::string_view() : name;
}

ArchiveEntry to_entry(const tar::Member& m, std::string name) {
  return ArchiveEntry{std::move(name), m.size, 0, m.type == '5', m.mtime};
}

}  // namespace

std::optional<std::string> file_stem(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "..") return std::nullopt;
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(last);
  return std::string(last.substr(0, dot));
}

Result<std::unique_ptr<ByteSource>> TarEngine::open_decoder() const { return open_source(path_, kind_, Use::Read); }

Result<bool> TarEngine::is_single_stream() const {
  if (kind_ == ArchiveFormat::Tar) return false;
  auto src = open_source(path_, kind_, Use::Probe);
  if (!src) return fail(src.error());
  std::array<std::byte, kProbeSize> head;
  auto n = read_full(**src, head);
  if (!n) return fail(n.error());
  return *n < kProbeSize || std::memcmp(head.data() + kMagicAt, "ustar", 5) != 0;
}

Result<std::vector<ArchiveEntry>> TarEngine::list() {
  auto single = is_single_stream();
  if (!single) return fail(single.error());
  if (*single) {
    ArchiveEntry e;
    e.name = lossy(file_stem(path_).value_or(std::string()));
    struct stat st;
    e.compressed_size = ::stat(path_.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return std::vector<ArchiveEntry>{std::move(e)};
  }
  auto src = open_decoder();
  if (!src) return fail(src.error());
  tar::TarReader reader(std::move(*src));
  std::vector<ArchiveEntry> out;
  for (;;) {
    auto m = reader.next();
    if (!m) return fail(m.error());
    if (!*m) break;
    std::string name = member_name(**m);
    if (is_junk_entry(name)) continue;
    out.push_back(to_entry(**m, std::move(name)));
  }
  return out;
}

Result<ExtractSummary> TarEngine::extract(const ExtractRequest& req) {
  auto single = is_single_stream();
  if (!single) return fail(single.error());
  return *single ? extract_single(req) : extract_tarball(req);
}

Result<ExtractSummary> TarEngine::extract_single(const ExtractRequest& req) const {
  auto stem = file_stem(path_);
  // "." would name the destination itself.
  if (!stem || *stem == ".") return fail(std::string(kNoOutputNameText));
  const std::string name = lossy(*stem);
  ExtractWriter writer(req.dest);
  if (auto d = writer.create_dir(""); !d) return fail(d.error());
  auto src = open_decoder();
  if (!src) return fail(src.error());
  auto out = writer.create_file(name);
  if (!out) return fail(out.error());
  req.report(ExtractProgress{name, 0, 0, 0, 1});
  auto buffer = std::make_unique<std::byte[]>(kCopyBufferSize);
  const std::span<std::byte> buf(buffer.get(), kCopyBufferSize);
  uint64_t total = 0;
  for (;;) {
    if (req.cancelled()) return fail(cancelled_error());
    auto n = (*src)->read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto w = out->write_all(buf.first(*n)); !w) return fail(w.error());
    total += *n;
  }
  if (auto c = out->close(); !c) return fail(c.error());
  return ExtractSummary{req.dest, total, 1, 0};
}

Result<ExtractSummary> TarEngine::extract_tarball(const ExtractRequest& req) const {
  auto counting_src = open_decoder();
  if (!counting_src) return fail(counting_src.error());
  auto extracting_src = open_decoder();
  if (!extracting_src) return fail(extracting_src.error());

  // Counting pass: headers only; a plain tar is seeked over, not read.
  uint32_t files_total = 0;
  uint64_t total_bytes = 0;
  {
    tar::TarReader counting(std::move(*counting_src));
    for (;;) {
      auto m = counting.next();
      if (!m) return fail(m.error());
      if (!*m) break;
      const std::string name = member_name(**m);
      if (is_junk_entry(name) || !entry_selected(name, req.selection) || (*m)->type == '5') continue;
      ++files_total;
      total_bytes += (*m)->size;
    }
  }

  tar::TarReader reader(std::move(*extracting_src));
  ExtractWriter writer(req.dest);
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(kCopyBufferSize);
  const std::span<std::byte> buf(buffer.get(), kCopyBufferSize);
  uint64_t processed = 0;
  uint32_t files_done = 0, dirs = 0;
  for (;;) {
    auto m = reader.next();
    if (m && !*m) break;
    if (req.cancelled()) return fail(cancelled_error());
    if (!m) return fail(m.error());
    const tar::Member& member = **m;
    const std::string name = member_name(member);
    if (is_junk_entry(name) || !entry_selected(name, req.selection)) continue;
    const std::string_view relative = without_dot_prefix(name);
    if (member.type == '5' && relative.empty() && !name.empty()) {
      if (auto d = writer.create_dir(""); !d) return fail(d.error());
      ++dirs;
      continue;
    }
    auto rel = safe_relative(relative);
    if (!rel) return fail(rel.error());
    if (member.type == '5') {
      if (auto d = writer.create_dir(*rel); !d) return fail(d.error());
      ++dirs;
      continue;
    }
    // Every other type, links and devices included, becomes a regular file of its data.
    const size_t slash = rel->rfind('/');
    if (slash != std::string::npos)
      if (auto d = writer.create_dir(std::string_view(*rel).substr(0, slash)); !d) return fail(d.error());
    req.report(ExtractProgress{name, processed, total_bytes, files_done, files_total});
    auto out = writer.create_file(*rel);
    if (!out) return fail(out.error());
    for (;;) {
      auto n = reader.read(buf);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      if (auto w = out->write_all(buf.first(*n)); !w) return fail(w.error());
    }
    ++files_done;
    processed += member.size;
    if (auto c = out->close(); !c) return fail(c.error());
  }
  // The end marker comes before the compressed stream's own check (the gzip CRC, the xz and
  // bzip2 checksums): read on to it, so damaged data is never reported as a success.
  if (auto d = reader.drain(); !d) return fail(d.error());
  return ExtractSummary{req.dest, processed, files_done, dirs};
}

}  // namespace kelvad
