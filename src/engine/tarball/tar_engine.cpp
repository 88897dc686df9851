// The TAR-family engine: plain tar, and GZIP, BZIP2 and XZ files that hold a tarball or one
// compressed file (a single stream).
#include "engine/tarball/tar_engine.h"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <system_error>
#include <vector>
#include <cstring>

#include "engine/codec/bzip2.h"
#include "engine/codec/gzip.h"
#include "engine/codec/xz.h"
#include "engine/held_reports.h"
#include "engine/io/extract_writer.h"
#include "engine/io/file.h"
#include "engine/io/written_files.h"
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
      auto d = Bzip2Source::create(std::move(up), Bzip2Source::Streams::Every);
      if (!d) return fail(d.error());
      return std::unique_ptr<ByteSource>(std::move(*d));
    }
    case ArchiveFormat::Xz: {
      auto d = XzSource::create(std::move(up), use == Use::Probe ? XzSource::Mode::Auto : XzSource::Mode::Streams);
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

// The name a member is listed, counted, selected and written under: its path as text below
// the current folder. None for the folder "./" itself.
std::optional<std::string> member_name(const tar::Member& m) {
  return take_below_current_folder(nfc(normalize_separators(lossy(m.path))), m.is_dir);
}

ArchiveEntry to_entry(const tar::Member& m, std::string name) {
  return ArchiveEntry{std::move(name), m.size, 0, m.is_dir, m.mtime};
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
    auto name = member_name(**m);
    if (!name || is_junk_entry(*name)) continue;
    out.push_back(to_entry(**m, std::move(*name)));
  }
  // What follows the end marker is checked as extraction checks it (the compressed stream's
  // trailers, later members and streams), so that the two agree.
  if (auto d = reader.drain(); !d) return fail(d.error());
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

namespace {

// One pass's stop: set by the other pass when it fails; `stopped` records that a read of this
// pass was refused for it.
struct Stop {
  std::atomic<bool> requested = false;
  bool stopped = false;
  Result<void> check() {
    if (!requested.load(std::memory_order_relaxed)) return {};
    stopped = true;
    return fail(std::string("stopped"));  // never shown: the pass that stopped it has its own
  }
};

// Sources whose reads fail once their pass is stopped, so that the pass ends within one read,
// even inside a member of many gigabytes. Over a file, seeking is kept: a plain tar is still
// skipped by seeking.
template <typename Source>
class Stoppable : public Source {
 public:
  Stoppable(std::unique_ptr<Source> up, Stop& stop) : up_(std::move(up)), stop_(stop) {}
  Result<size_t> read(std::span<std::byte> buf) override {
    if (auto s = stop_.check(); !s) return fail(s.error());
    return up_->read(buf);
  }

 protected:
  std::unique_ptr<Source> up_;
  Stop& stop_;
};

class StoppableFile : public Stoppable<SeekableSource> {
 public:
  using Stoppable::Stoppable;
  Result<void> seek(uint64_t offset) override {
    if (auto s = stop_.check(); !s) return s;
    return up_->seek(offset);
  }
  Result<uint64_t> size() override { return up_->size(); }
};

std::unique_ptr<ByteSource> stoppable(std::unique_ptr<ByteSource> src, Stop& stop) {
  if (auto* seekable = dynamic_cast<SeekableSource*>(src.get())) {
    src.release();
    return std::make_unique<StoppableFile>(std::unique_ptr<SeekableSource>(seekable), stop);
  }
  return std::make_unique<Stoppable<ByteSource>>(std::move(src), stop);
}

// The counting pass: headers only, data skipped (a plain tar is seeked over, not read).
Result<ExtractTotals> count_members(tar::TarReader& reader, const SelectionMatcher& selected) {
  ExtractTotals t;
  for (;;) {
    auto m = reader.next();
    if (!m) return fail(m.error());
    if (!*m) return t;
    const auto name = member_name(**m);
    if (!name || is_junk_entry(*name) || !selected.matches(*name) || (*m)->is_dir) continue;
    ++t.files;
    t.bytes += (*m)->size;
  }
}

// Copies the current member's data into `out`. Holes are seeked over, leaving a sparse file as
// the original was: a forged size of exabytes then fails at once instead of filling the disk
// with zeros.
Result<void> copy_data(tar::TarReader& reader, File& out, std::span<std::byte> buf) {
  uint64_t at = 0, written = 0;  // output position, and the end of what was written
  for (;;) {
    if (const uint64_t zeros = reader.hole_ahead(); zeros > 0) {
      at += zeros;
      reader.skip_hole(zeros);
      if (auto s = out.seek(at); !s) return fail(s.error());
      continue;
    }
    auto n = reader.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto w = out.write_all(buf.first(*n)); !w) return fail(w.error());
    at += *n;
    written = at;
  }
  // A trailing hole: its last byte written gives the file its length.
  if (at > written) {
    if (auto s = out.seek(at - 1); !s) return fail(s.error());
    const std::byte zero{0};
    if (auto w = out.write_all(std::span(&zero, 1)); !w) return fail(w.error());
  }
  return {};
}

// The file below dest whose bytes a hard-link member takes: its target, by the name rules of
// every member, where this extraction wrote a file. None where it wrote none there (the target
// is outside the selection, later in the archive, absent, a folder, refused by the safe join, or
// a file that was there before), and for a link that carries data of its own.
std::optional<std::string> hard_link_source(const tar::Member& m, WrittenFiles& written) {
  if (m.type != '1' || m.size != 0) return std::nullopt;
  auto rel = safe_relative(*take_below_current_folder(nfc(normalize_separators(lossy(m.link))), false));
  if (!rel || !written.contains(*rel)) return std::nullopt;
  return std::move(*rel);
}

// A hard link's file at rel: a copy of `source`, read before rel is made, so that a read that is
// refused leaves nothing at rel. No link is ever made. The bytes copied.
Result<uint64_t> write_copy(ExtractWriter& writer, const std::string& source, const std::string& rel,
                            std::span<std::byte> buf) {
  // Its own name holds the data already: a copy would truncate its source first.
  if (same_file_path(source, rel)) return 0;
  std::optional<File> out;
  auto open = [&]() -> Result<void> {
    if (out) return {};
    auto f = writer.create_file(rel);
    if (!f) return fail(f.error());
    out.emplace(std::move(*f));
    return {};
  };
  auto copied = copy_written_file(writer, source, buf, [&](std::span<const std::byte> piece) -> Result<void> {
    if (auto o = open(); !o) return o;
    return out->write_all(piece);
  });
  if (!copied) return fail(copied.error());
  if (auto o = open(); !o) return fail(o.error());
  if (auto c = out->close(); !c) return fail(c.error());
  return *copied;
}

// The extraction pass. Its progress reports go to `reports`, each after `before_report`, which
// may end the pass with an error.
template <typename BeforeReport>
Result<ExtractSummary> extract_members(tar::TarReader& reader, const ExtractRequest& req,
                                       const SelectionMatcher& selected, HeldReports& reports,
                                       BeforeReport&& before_report) {
  ExtractWriter writer(req.dest);
  WrittenFiles written;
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
    const auto name = member_name(member);
    if (!name || is_junk_entry(*name) || !selected.matches(*name)) continue;
    auto rel = safe_relative(*name);
    if (!rel) return fail(rel.error());
    if (member.is_dir) {
      if (auto d = writer.create_dir(*rel); !d) return fail(d.error());
      ++dirs;
      continue;
    }
    // Every other type, links and devices included, becomes a regular file of its data.
    const size_t slash = rel->rfind('/');
    if (slash != std::string::npos)
      if (auto d = writer.create_dir(std::string_view(*rel).substr(0, slash)); !d) return fail(d.error());
    if (auto r = before_report(); !r) return fail(r.error());
    reports.add(ExtractProgress{*name, processed, 0, files_done, 0});
    uint64_t bytes = member.size;
    if (const auto source = hard_link_source(member, written)) {
      // A hard link holds no data: it names a file written before it, whose bytes it takes.
      auto copied = write_copy(writer, *source, *rel, buf);
      if (!copied) return fail(copied.error());
      bytes = *copied;
      reports.add_bytes(bytes);
    } else {
      auto out = writer.create_file(*rel);
      if (!out) return fail(out.error());
      if (auto c = copy_data(reader, *out, buf); !c) return fail(c.error());
      if (auto c = out->close(); !c) return fail(c.error());
    }
    ++files_done;
    processed += bytes;
    written.add(std::move(*rel));
  }
  // The end marker comes before the compressed stream's own check (the gzip CRC, the xz and
  // bzip2 checksums): read on to it, so damaged data is never reported as a success.
  if (auto d = reader.drain(); !d) return fail(d.error());
  return ExtractSummary{req.dest, processed, files_done, dirs};
}

// The counting pass, then the extraction pass.
Result<ExtractSummary> count_then_extract(tar::TarReader& counting, tar::TarReader& reader, const ExtractRequest& req,
                                          const SelectionMatcher& selected) {
  auto totals = count_members(counting, selected);
  if (!totals) return fail(totals.error());
  HeldReports reports(req);
  reports.set_totals(*totals);
  return extract_members(reader, req, selected, reports, [] { return Result<void>{}; });
}

// The counting pass runs on a thread of its own beside the extraction pass, so that they
// overlap (a compressed tarball is decompressed twice). The first failure of either pass stops
// the other within one read, so that a full disk or a damaged stream ends the task at once,
// not after the other pass has decompressed everything. A counting failure is the operation's
// failure, as if counting had come first; a cancel stays a cancel.
Result<ExtractSummary> extract_beside_count(std::unique_ptr<ByteSource> counting_src,
                                            std::unique_ptr<ByteSource> extracting_src, const ExtractRequest& req,
                                            const SelectionMatcher& selected) {
  Stop stop_counting, stop_extracting;
  tar::TarReader counting(stoppable(std::move(counting_src), stop_counting));
  tar::TarReader reader(stoppable(std::move(extracting_src), stop_extracting));

  std::future<Result<ExtractTotals>> counted;
  try {
    counted = std::async(std::launch::async, [&]() -> Result<ExtractTotals> {
      auto t = count_members(counting, selected);
      if (!t) stop_extracting.requested = true;
      return t;
    });
  } catch (const std::system_error&) {
    return count_then_extract(counting, reader, req, selected);  // no thread to be had: take turns
  }
  HeldReports reports(req);
  std::optional<Result<ExtractTotals>> count;
  auto result = extract_members(reader, req, selected, reports, [&]() -> Result<void> {
    if (!count && counted.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      count = counted.get();
      if (!*count) return fail(count->error());
      reports.set_totals(**count);
    }
    return {};
  });
  if (!result) stop_counting.requested = true;
  if (!count) count = counted.get();
  if (!result && result.error().kind() == ErrorKind::Cancelled) return result;
  // A counting pass that failed for itself, not because it was stopped.
  if (!*count && !stop_counting.stopped) return fail(count->error());
  if (result && !reports.have_totals()) reports.set_totals(**count);
  return result;
}

}  // namespace

Result<ExtractSummary> TarEngine::extract_tarball(const ExtractRequest& req) const {
  auto counting_src = open_decoder();
  if (!counting_src) return fail(counting_src.error());
  auto extracting_src = open_decoder();
  if (!extracting_src) return fail(extracting_src.error());
  return extract_beside_count(std::move(*counting_src), std::move(*extracting_src), req, SelectionMatcher(req.selection));
}

}  // namespace kelvad
