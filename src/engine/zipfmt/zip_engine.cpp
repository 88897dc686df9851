// The ZIP engine over our ZIP reader: pre-scan, listing, and extraction with progress and cancel.
#include "engine/zipfmt/zip_engine.h"

#include <algorithm>
#include <cstring>

#include "engine/io/extract_writer.h"
#include "engine/io/file.h"
#include "engine/io/write_behind.h"
#include "engine/names.h"
#include "engine/zipfmt/zip_reader.h"

namespace kelvad {

namespace {

constexpr size_t kCopyBufferSize = 256 * 1024;
constexpr std::string_view kOpenStep = "打开 ZIP 失败: ";
constexpr std::string_view kEntryStep = "读取 ZIP 条目失败: ";
constexpr std::string_view kExtractEntryStep = "读取条目失败: ";
constexpr std::string_view kEmptyArchiveText = "压缩包为空";

// A name of ASCII bytes alone is valid UTF-8 and already NFC: it is its stored bytes.
bool is_ascii(std::string_view s) {
  unsigned char any = 0;
  for (char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// The Unicode Path field's text when it names the entry, else the stored bytes decoded; NFC.
std::string entry_name(const zip::ZipEntry& e) {
  if (auto u = e.unicode_name()) return nfc(std::string(*u));
  return is_ascii(e.name) ? std::string(e.name) : nfc(decode_zip_name(e.name_bytes()));
}

// entry_name() without a copy for an ASCII name; otherwise the name is built in `scratch`.
std::string_view entry_name(const zip::ZipEntry& e, std::string& scratch) {
  if (e.unicode_path_size == 0 && is_ascii(e.name)) return e.name;
  scratch = entry_name(e);
  return scratch;
}

// Format note: a legacy (GBK) name may end in the byte 0x5C as the second half of a character
// (籠 is BB 5C), so the folder test looks at the decoded name, never at the stored bytes.
bool is_dir_name(std::string_view name) { return ends_with_separator(name); }

// The name an entry is listed, selected and written under, below the current folder, and none
// for junk and for the folder "./" itself; it views into the entry or `scratch`.
std::optional<std::string_view> kept_name(const zip::ZipEntry& e, std::string& scratch) {
  const std::string_view name = entry_name(e, scratch);
  const auto below = below_current_folder(name, is_dir_name(name));
  if (!below || is_junk_entry(*below)) return std::nullopt;
  return below;
}

// The pre-scanned names, packed into blocks that never move: a million names cost their bytes
// and a view each instead of a string each.
class NameArena {
 public:
  std::string_view keep(std::string_view name) {
    if (name.empty()) return {};
    if (blocks_.empty() || left_ < name.size()) {
      const size_t size = std::max(kBlock, name.size());
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      next_ = blocks_.back().get();
      left_ = size;
    }
    std::memcpy(next_, name.data(), name.size());
    std::string_view kept(next_, name.size());
    next_ += name.size();
    left_ -= name.size();
    return kept;
  }

 private:
  static constexpr size_t kBlock = 1 << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  size_t left_ = 0;
};

// The archive file and its directory, opened afresh by every operation.
struct OpenArchive {
  File file;
  std::optional<zip::ZipReader> reader;
};

Result<std::unique_ptr<OpenArchive>> open_archive(const std::string& path) {
  auto f = File::open_read(path);
  if (!f) return fail(f.error());
  auto a = std::make_unique<OpenArchive>(OpenArchive{std::move(*f), std::nullopt});
  auto r = zip::ZipReader::open(a->file);
  if (!r) return fail(r.error().with_step(kOpenStep));
  a->reader.emplace(std::move(*r));
  return a;
}

// Opens every entry's record in directory order (no password, nothing decoded), refuses
// entries that share bytes, and hands each entry that is not junk, with its NFC name, to `visit`
// (which may see entries before a failure ends the scan). The name views into the reader or a
// buffer reused for the next entry.
template <typename Visit>
Result<void> scan(const zip::ZipReader& r, Visit visit) {
  std::string scratch;
  auto checked = r.check_entries([&](const zip::ZipEntry& e) {
    if (const auto name = kept_name(e, scratch)) visit(e, *name);
  });
  if (!checked) return fail(checked.error().error.with_step(checked.error().overlapped ? kOpenStep : kEntryStep));
  return {};
}

class ZipEngine : public ArchiveEngine {
 public:
  ZipEngine(std::string path, NameArena names, std::vector<ZipEntryInfo> entries)
      : path_(std::move(path)), names_(std::move(names)), entries_(std::move(entries)) {}

  ArchiveFormat kind() const override { return ArchiveFormat::Zip; }
  Result<std::vector<ArchiveEntry>> list() override;
  Result<void> list_into(EntrySink& sink) override;
  Result<ExtractSummary> extract(const ExtractRequest& req) override;

 private:
  std::string path_;
  NameArena names_;  // holds the names entries_ view
  std::vector<ZipEntryInfo> entries_;
};

Result<void> ZipEngine::list_into(EntrySink& sink) {
  auto a = open_archive(path_);
  if (!a) return fail(a.error());
  const zip::ZipReader& r = *(*a)->reader;
  sink.expect(r.size(), r.name_bytes());
  return scan(r, [&](const zip::ZipEntry& e, std::string_view name) {
    sink.add(ArchiveEntry{std::string(name), e.uncompressed_size, e.compressed_size, is_dir_name(name), e.modified()});
  });
}

Result<std::vector<ArchiveEntry>> ZipEngine::list() {
  struct Collect : EntrySink {
    std::vector<ArchiveEntry> out;
    void expect(size_t entries, size_t) override { out.reserve(entries); }
    void add(ArchiveEntry e) override { out.push_back(std::move(e)); }
  } collect;
  if (auto listed = list_into(collect); !listed) return fail(listed.error());
  return std::move(collect.out);
}

Result<ExtractSummary> ZipEngine::extract(const ExtractRequest& req) {
  auto a = open_archive(path_);
  if (!a) return fail(a.error());
  const zip::ZipReader& r = *(*a)->reader;
  if (r.size() == 0) return fail(std::string(kEmptyArchiveText));

  const SelectionMatcher selected(req.selection);
  uint32_t files_total = 0;
  uint64_t total_bytes = 0;
  for (const ZipEntryInfo& info : entries_) {
    if (info.is_dir || !selected.matches(info.name)) continue;
    ++files_total;
    total_bytes += info.size;
  }
  const std::string password = req.password.value_or(std::string());
  const auto pw = std::as_bytes(std::span(password));

  uint64_t processed = 0, bytes_done = 0;
  uint32_t files_done = 0, dirs_done = 0;
  // The copy buffers are only ever read after a decoder filled them, so they are not cleared per file.
  WriteBehind chunks(kCopyBufferSize);
  ExtractWriter writer(req.dest);
  zip::ReadAhead ahead;
  std::string scratch;

  for (size_t i = 0; i < r.size(); ++i) {
    if (req.cancelled()) return fail(cancelled_error());
    auto data = r.open_entry(i, pw, &ahead);
    if (!data) {
      if (data.error().kind() == ErrorKind::WrongPassword)
        return fail(std::string(kZipWrongPasswordText), ErrorKind::WrongPassword);
      return fail(data.error().with_step(kExtractEntryStep));
    }
    const zip::ZipEntry& e = r.entry(i);
    const auto kept = kept_name(e, scratch);
    if (!kept) continue;
    const std::string_view name = *kept;
    const bool is_dir = is_dir_name(name);
    if (!selected.matches(name)) continue;
    auto rel = safe_relative(name);
    if (!rel) return fail(rel.error());

    if (is_dir) {
      if (auto d = writer.create_dir(*rel); !d) return fail(d.error());
      ++dirs_done;
      continue;
    }
    req.report(ExtractProgress{std::string(name), processed, total_bytes, files_done, files_total});
    auto out = writer.create_file(*rel);
    if (!out) return fail(out.error());
    if (req.cancelled()) return fail(cancelled_error());
    // ZipCrypto's password check is one byte: about one wrong password in 256 passes it, and
    // the data then fails its CRC or its decoder. That is the password's fault, so the page
    // must ask again, and the garbage written for this one entry goes.
    const bool zipcrypto = e.encrypted() && e.method != zip::kMethodAes;
    // A large entry's chunks are written behind its decoding, a small one's at once; either way
    // the write in flight is done before the file closes, on every way out.
    const bool behind = e.uncompressed_size > kCopyBufferSize;
    struct Settle {
      WriteBehind& w;
      ~Settle() { (void)w.finish(); }
    } settle{chunks};
    for (bool ended = false; !ended;) {
      // Filled whole, so that a decoder that hands its output over in pieces still makes
      // whole-chunk writes.
      const std::span<std::byte> buf = chunks.buffer();
      size_t n = 0;
      Result<size_t> got = 0;
      while (n < buf.size()) {
        got = (*data)->read(buf.subspan(n));
        if (!got || *got == 0) break;
        n += *got;
      }
      ended = !got || *got == 0;
      if (n > 0) {
        // What was read before a failure is written first: a file that fails its check at the
        // end has been written in full.
        if (auto w = behind ? chunks.put(*out, n) : out->write_all(buf.first(n)); !w) return fail(w.error());
        processed += n;
      }
      if (!got) {
        if (auto w = chunks.finish(); !w) return fail(w.error());
        if (!zipcrypto || got.error().kind() == ErrorKind::Io) return fail(got.error());
        (void)out->close();
        if (auto rm = writer.remove_file(*rel); !rm) return fail(rm.error());
        return fail(std::string(kZipWrongPasswordText), ErrorKind::WrongPassword);
      }
      if (n > 0 && req.cancelled()) return fail(cancelled_error());
    }
    if (auto w = chunks.finish(); !w) return fail(w.error());
    ++files_done;
    bytes_done += e.uncompressed_size;
    if (auto c = out->close(); !c) return fail(c.error());
  }
  return ExtractSummary{req.dest, bytes_done, files_done, dirs_done};
}

}  // namespace

Result<std::unique_ptr<ArchiveEngine>> open_zip_engine(const std::string& path) {
  auto a = open_archive(path);
  if (!a) return fail(a.error());
  const zip::ZipReader& r = *(*a)->reader;
  NameArena names;
  std::vector<ZipEntryInfo> infos;
  infos.reserve(r.size());
  auto scanned = scan(r, [&](const zip::ZipEntry& e, std::string_view name) {
    const bool is_dir = is_dir_name(name);
    infos.push_back(ZipEntryInfo{names.keep(name), is_dir ? 0 : e.uncompressed_size, is_dir});
  });
  if (!scanned) return fail(scanned.error());
  return std::make_unique<ZipEngine>(path, std::move(names), std::move(infos));
}

}  // namespace kelvad
