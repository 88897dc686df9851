// The 7z engine: names through the entry-name rules, totals, and every written file through the
// extraction writer, one 8 KiB piece at a time.
#include "engine/sevenz/sevenz_engine.h"

#include <algorithm>
#include <array>

#include "engine/io/extract_writer.h"
#include "engine/io/file.h"
#include "engine/names.h"
#include "engine/sevenz/sevenz_failure.h"
#include "engine/sevenz/sevenz_reader.h"
#include "engine/text/legacy.h"

namespace kelvad {

namespace {

constexpr std::string_view kOpenStep = "打开 7Z 失败: ";
constexpr std::string_view kExtractStep = "解压 7Z 失败: ";
constexpr size_t kPiece = 8192;

// The archive file and the reader over it; the reader borrows the file, so both live here.
struct Opened {
  File file;
  std::optional<sevenz::Reader> reader;
};

Result<std::unique_ptr<Opened>> open_7z(const std::string& path, const std::optional<std::string>& password) {
  // The password as the reader takes it: UTF-16LE code units, no terminator.
  const std::vector<uint8_t> pw = password ? text::encode_utf16le(*password) : std::vector<uint8_t>{};
  auto f = File::open_read(path);
  if (!f) return fail(sevenz::io_failure(f.error().text(), path).with_step(kOpenStep));
  auto o = std::make_unique<Opened>(Opened{std::move(*f), std::nullopt});
  auto length = o->file.size();
  if (!length) return fail(sevenz::io_failure(length.error().text(), "").with_step(kOpenStep));
  auto r = sevenz::Reader::open(o->file, *length, std::as_bytes(std::span(pw)));
  if (!r) return fail(r.error().with_step(kOpenStep));
  o->reader.emplace(std::move(*r));
  return o;
}

// Format note: data added from standard input is stored without a name. It is called after
// the archive, as 7zz lists it: the file name less its last extension and the blanks before it
// (a.tar.7z gives a.tar), or the name and "~" when there is no extension (noext gives noext~,
// .7z gives .7z~). Where 7zz would leave nothing, "." or "..", "~" is added as well, so that
// the data still has a name it can be written under.
std::string nameless_entry_name(std::string_view archive_path) {
  const size_t slash = archive_path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? archive_path : archive_path.substr(slash + 1);
  const size_t dot = last.rfind('.');
  std::string_view stem = dot == std::string_view::npos || dot == 0 ? std::string_view() : last.substr(0, dot);
  while (stem.ends_with(' ')) stem.remove_suffix(1);
  if (stem.empty() || stem == "." || stem == "..") return std::string(last) + "~";
  return std::string(stem);
}

// The names of the entries stored without one. The first takes the archive's stem and the
// later ones "_1", "_2" and so on after it, as an auto-rename names a second file of one name,
// so that none is written over another.
class NamelessNames {
 public:
  explicit NamelessNames(std::string_view archive_path) : stem_(nameless_entry_name(archive_path)) {}

  // Notes where the nameless entries of `entries` stand; of() is then asked only about its
  // elements, which the reader's visit hands over in another order.
  void index(const std::vector<sevenz::Entry>& entries) {
    first_ = entries.data();
    places_.clear();
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].name.empty()) places_.push_back(i);
  }

  // The name of the k-th nameless entry in header order.
  std::string at(size_t k) const { return k == 0 ? stem_ : stem_ + "_" + std::to_string(k); }

  std::string of(const sevenz::Entry& e) const {
    const size_t place = static_cast<size_t>(&e - first_);
    return at(std::lower_bound(places_.begin(), places_.end(), place) - places_.begin());
  }

 private:
  std::string stem_;
  const sevenz::Entry* first_ = nullptr;
  std::vector<size_t> places_;  // of the nameless entries, in header order
};

// The name an entry is listed, selected and written under: the stored one with '/' separators
// (or `unnamed`, what NamelessNames gives one without), in NFC, below the current folder. None
// for junk and for the folder "./" itself.
std::optional<std::string> kept_name(const sevenz::Entry& e, std::string unnamed) {
  auto name = take_below_current_folder(nfc(e.name.empty() ? std::move(unnamed) : normalize_separators(e.name)),
                                        e.is_directory);
  if (!name || is_junk_entry(*name)) return std::nullopt;
  return name;
}

// The per-extraction values and what every entry's step needs.
struct Context {
  Context(const ExtractRequest& r, std::string_view archive_path)
      : req(r), nameless(archive_path), selected(r.selection), writer(r.dest) {}
  const ExtractRequest& req;
  NamelessNames nameless;
  const SelectionMatcher selected;
  ExtractWriter writer;
  uint32_t files_total = 0;
  uint64_t total_bytes = 0;
  uint32_t files_done = 0;
  uint64_t bytes_done = 0;
  std::array<std::byte, kPiece> buf{};
};

// The name an entry is written under, or none when it is passed over (steps 2 to 7). An anti
// item marks a deletion in an update archive: it is listed, but there is nothing to write.
std::optional<std::string> written_name(const sevenz::Entry& e, const Context& cx) {
  if (e.is_directory || e.is_anti) return std::nullopt;
  auto name = kept_name(e, e.name.empty() ? cx.nameless.of(e) : std::string());
  if (!name || !cx.selected.matches(*name)) return std::nullopt;
  return name;
}

Result<void> extract_7z_entry(Context& cx, const sevenz::Entry& e, ByteSource& data) {
  // The only cancel check: a file being written is always finished.
  if (cx.req.cancelled()) return fail(sevenz::other(kCancelledText));
  auto name = written_name(e, cx);
  if (!name) return {};
  auto rel = safe_relative(*name);
  if (!rel) return fail(sevenz::other(rel.error().text()));
  if (size_t slash = rel->rfind('/'); slash != std::string::npos) {
    if (auto d = cx.writer.create_dir(std::string_view(*rel).substr(0, slash)); !d)
      return fail(sevenz::other(d.error().text()));
  }
  cx.req.report(ExtractProgress{*name, cx.bytes_done, cx.total_bytes, cx.files_done, cx.files_total});
  auto out = cx.writer.create_file(*rel);
  if (!out) return fail(sevenz::other(out.error().text()));
  for (;;) {
    auto n = data.read(cx.buf);
    if (!n) return fail(sevenz::other(n.error().text()));
    if (*n == 0) break;
    if (auto w = out->write_all(std::span(cx.buf).first(*n)); !w) return fail(sevenz::other(w.error().text()));
  }
  if (auto c = out->close(); !c) return fail(sevenz::other(c.error().text()));
  cx.bytes_done += e.size;
  ++cx.files_done;
  return {};
}

class SevenZEngine : public ArchiveEngine {
 public:
  explicit SevenZEngine(std::string path) : path_(std::move(path)) {}

  ArchiveFormat kind() const override { return ArchiveFormat::SevenZ; }

  Result<std::vector<ArchiveEntry>> list() override {
    auto o = open_7z(path_, std::nullopt);
    if (!o) return fail(o.error());
    // In header order already, so the nameless are counted on the way, not indexed first.
    const NamelessNames nameless(path_);
    size_t unnamed = 0;
    std::vector<ArchiveEntry> out;
    for (const sevenz::Entry& e : (*o)->reader->entries()) {
      auto name = kept_name(e, e.name.empty() ? nameless.at(unnamed++) : std::string());
      if (!name) continue;
      out.push_back(ArchiveEntry{std::move(*name), e.size, 0, e.is_directory, std::nullopt});
    }
    return out;
  }

  Result<ExtractSummary> extract(const ExtractRequest& req) override {
    Context cx(req, path_);
    {
      auto first = open_7z(path_, req.password);
      if (!first) return fail(first.error());
      cx.nameless.index((*first)->reader->entries());
      for (const sevenz::Entry& e : (*first)->reader->entries()) {
        if (!written_name(e, cx)) continue;
        ++cx.files_total;
        cx.total_bytes += e.size;
      }
    }
    auto o = open_7z(path_, req.password);
    if (!o) return fail(o.error());
    cx.nameless.index((*o)->reader->entries());
    auto visited = (*o)->reader->visit(
        [&](const sevenz::Entry& e, ByteSource& data) { return extract_7z_entry(cx, e, data); });
    if (!visited) {
      const std::string& t = visited.error().text();
      if (t.find(kCancelledText) != std::string::npos) return fail(cancelled_error());
      return fail(visited.error().with_step(kExtractStep));
    }
    return ExtractSummary{req.dest, cx.bytes_done, cx.files_done, 0};
  }

 private:
  std::string path_;
};

}  // namespace

std::unique_ptr<ArchiveEngine> make_7z_engine(const std::string& path) { return std::make_unique<SevenZEngine>(path); }

}  // namespace kelvad
