// The RAR engine. The library reads the format; we pass it each member in test mode and take its
// data through the data callback, so every byte reaches the disk through the extraction writer.
//
// Why not let the library write: it would create the symbolic links an archive holds, and a
// later member named through such a link ("link/x") would land outside the destination although
// its name passes the safe join. Here a link member becomes a regular file holding its target.
#include "engine/rar/rar_engine.h"

#include <cstring>
#include <unordered_set>
#include <utility>

#include "engine/io/extract_writer.h"
#include "engine/names.h"
#include "engine/rar/rar_codes.h"
#include "engine/rar/rar_handle.h"
#include "engine/rar/rar_preflight.h"

namespace kelvad {

namespace {

constexpr std::string_view kOpenStep = "打开 RAR 失败: ";
constexpr std::string_view kListStep = "读取 RAR 目录失败: ";
constexpr std::string_view kReadStep = "读取 RAR 失败: ";
constexpr std::string_view kSkipStep = "跳过条目失败: ";
constexpr std::string_view kSkipDirStep = "跳过目录项失败: ";
constexpr std::string_view kExtractStep = "解压 RAR 失败: ";
constexpr size_t kNameUnits = 1024;
// Redirection types of a RAR 5 file header that name another member of the archive.
constexpr unsigned kRedirHardLink = 4;
constexpr unsigned kRedirFileCopy = 5;
constexpr size_t kCopyBufferSize = 1024 * 1024;
constexpr size_t kWriteBufferSize = 1024 * 1024;

Error step_error(std::string_view step, int code, RarStep at) {
  return Error(std::string(step) + rar_code_text(code, at),
               rar_code_is_password(code) ? ErrorKind::WrongPassword : ErrorKind::Other);
}

std::string header_name(const RARHeaderDataEx& h) {
  return nfc(normalize_separators(from_wide(h.FileNameW, kNameUnits)));
}

uint64_t unpacked_size(const RARHeaderDataEx& h) {
  return static_cast<uint64_t>(h.UnpSize) | (static_cast<uint64_t>(h.UnpSizeHigh) << 32);
}

bool is_dir_header(const RARHeaderDataEx& h) { return (h.Flags & RHDF_DIRECTORY) != 0; }

bool holds_nul(const std::optional<std::string>& password) {
  return password && password->find('\0') != std::string::npos;
}

// Where the member being extracted goes. The file is created at its first byte, so a member
// refused before any data (a missing or wrong password) leaves nothing behind.
class Sink {
 public:
  void begin(ExtractWriter& writer, std::string rel) {
    writer_ = &writer;
    rel_ = std::move(rel);
    out_ = File();
    used_ = 0;
    error_.reset();
    wrote_ = false;
    active_ = true;
  }
  // The library's data of the current member stops here, and what is held reaches the file; a
  // skipped member has nowhere to go.
  void end() {
    active_ = false;
    flush();
  }

  // What the data callback hands over: 0 to go on, -1 to make the library stop this member.
  int on_data(const void* data, size_t size) { return active_ ? write(data, size) : 0; }

  // The library hands over compressed members in pieces of a few hundred bytes: they are
  // gathered so that the file sees large writes.
  int write(const void* data, size_t size) {
    if (error_ || !ensure_open()) return -1;
    wrote_ = true;
    if (used_ + size > kWriteBufferSize && !flush()) return -1;
    if (size >= kWriteBufferSize) return put(std::span(static_cast<const std::byte*>(data), size)) ? 0 : -1;
    std::memcpy(buffer_.get() + used_, data, size);
    used_ += size;
    return 0;
  }

  // Appends the file at `path`, an earlier member this extraction wrote.
  [[nodiscard]] Result<void> copy_from(const std::string& path) {
    auto src = File::open_read(path);
    if (!src) return fail(src.error());
    auto buf = std::make_unique_for_overwrite<std::byte[]>(kCopyBufferSize);
    for (;;) {
      auto n = src->read(std::span(buf.get(), kCopyBufferSize));
      if (!n) return fail(n.error());
      if (*n == 0) return {};
      if (write(buf.get(), *n) != 0) return fail(*error_);
    }
  }

  bool wrote() const { return wrote_; }
  const std::optional<Error>& error() const { return error_; }

  // Creates the file if no data came (an empty member, a link) and closes it.
  [[nodiscard]] Result<void> finish() {
    if (!ensure_open() || !flush()) return fail(*error_);
    if (auto c = out_.close(); !c) return fail(c.error());
    return {};
  }

 private:
  bool flush() {
    const size_t n = std::exchange(used_, 0);
    return n == 0 || put(std::span(buffer_.get(), n));
  }
  bool put(std::span<const std::byte> bytes) {
    if (error_) return false;
    if (auto w = out_.write_all(bytes); !w) {
      error_ = w.error();
      return false;
    }
    return true;
  }

  bool ensure_open() {
    if (out_.is_open()) return true;
    if (error_) return false;
    auto f = writer_->create_file(rel_);
    if (!f) {
      error_ = f.error();
      return false;
    }
    out_ = std::move(*f);
    return true;
  }

  ExtractWriter* writer_ = nullptr;
  std::string rel_;
  File out_;
  std::optional<Error> error_;
  bool wrote_ = false;
  bool active_ = false;
  std::unique_ptr<std::byte[]> buffer_ = std::make_unique_for_overwrite<std::byte[]>(kWriteBufferSize);
  size_t used_ = 0;
};

// Answers the library: volumes it finds go on, a volume it must ask for stops it; it is given
// no password and no larger dictionary; member data goes to the sink, if any.
int CALLBACK on_message(UINT msg, LPARAM user_data, LPARAM p1, LPARAM p2) {
  switch (msg) {
    case UCM_CHANGEVOLUMEW:
      return p2 == RAR_VOL_ASK ? -1 : 0;
    case UCM_PROCESSDATA: {
      auto* sink = reinterpret_cast<Sink*>(user_data);
      if (sink == nullptr || p2 < 0) return 0;
      try {
        return sink->on_data(reinterpret_cast<const void*>(p1), static_cast<size_t>(p2));
      } catch (...) {
        return -1;  // nothing may unwind through the library's frames
      }
    }
    default:
      return 0;
  }
}

// The open step shared by both passes; the handle comes back open or the open's failure.
Result<RarHandle> open_handle(const std::string& path, unsigned mode, const std::optional<std::string>& password) {
  // The library would crash on these rather than fail: refuse them as the damage they are.
  if (!rar_file_is_survivable(path)) return fail(step_error(kOpenStep, ERAR_BAD_DATA, RarStep::Open));
  RarHandle h = RarHandle::open(path, mode);
  if (h.is_open() && password) h.set_password(*password);
  if (!h.is_open() || h.open_result() != 0) {
    // A null handle with a zero result would read "Success"; nothing better is known of it.
    const int code = h.open_result() != 0 ? static_cast<int>(h.open_result()) : ERAR_UNKNOWN;
    h.close();
    return fail(step_error(kOpenStep, code, RarStep::Open));
  }
  return h;
}

class RarEngine : public ArchiveEngine {
 public:
  explicit RarEngine(std::string path) : path_(std::move(path)) {}

  ArchiveFormat kind() const override { return ArchiveFormat::Rar; }
  Result<std::vector<ArchiveEntry>> list() override;
  Result<ExtractSummary> extract(const ExtractRequest& req) override;

 private:
  std::string path_;
};

Result<std::vector<ArchiveEntry>> RarEngine::list() {
  auto records = open_rar_list(path_, std::nullopt);
  // The library takes an empty password as none, so this repeats the first try.
  if (!records) records = open_rar_list(path_, std::string());
  if (!records) return fail(records.error());
  std::vector<ArchiveEntry> out;
  out.reserve(records->size());
  for (RarRecord& r : *records) out.push_back(ArchiveEntry{std::move(r.name), r.size, 0, !r.is_file, std::nullopt});
  return out;
}

Result<ExtractSummary> RarEngine::extract(const ExtractRequest& req) {
  if (holds_nul(req.password)) return fail(std::string(kRarPasswordNulText), ErrorKind::WrongPassword);
  auto records = open_rar_list(path_, req.password);
  if (!records) return fail(records.error());

  const SelectionMatcher selected(req.selection);
  uint32_t files_total = 0;
  uint64_t total_bytes = 0;
  for (const RarRecord& r : *records) {
    if (!r.is_file || !selected.matches(r.name)) continue;
    ++files_total;
    total_bytes += r.size;
  }

  Utf8ThreadLocale utf8;
  auto opened = open_handle(path_, RAR_OM_EXTRACT, req.password);
  if (!opened) return fail(opened.error());
  RarHandle& h = *opened;
  if (req.cancelled()) return fail(cancelled_error());

  ExtractWriter writer(req.dest);
  Sink sink;
  h.set_callback(on_message, &sink);
  uint64_t processed = 0;
  uint32_t files_done = 0, dirs = 0;
  std::unordered_set<std::string> written;  // names of the files this extraction wrote
  for (;;) {
    const int read = h.read_header();
    if (read == ERAR_END_ARCHIVE) break;
    if (read != 0) return fail(step_error(kReadStep, read, RarStep::Read));
    const RARHeaderDataEx& hd = h.header();
    std::string name = header_name(hd);

    if (is_junk_entry(name) || !selected.matches(name)) {
      if (int p = h.process(RAR_SKIP); p != 0) return fail(step_error(kSkipStep, p, RarStep::Process));
    } else if (is_dir_header(hd)) {
      req.report(ExtractProgress{name, processed, total_bytes, files_done, files_total});
      if (int p = h.process(RAR_SKIP); p != 0) return fail(step_error(kSkipDirStep, p, RarStep::Process));
      ++dirs;
    } else {
      auto rel = safe_relative(name);
      if (!rel) return fail(rel.error());
      const uint64_t size = unpacked_size(hd);
      req.report(ExtractProgress{name, processed, total_bytes, files_done, files_total});
      sink.begin(writer, std::move(*rel));
      const int p = h.process(RAR_TEST);
      sink.end();
      if (sink.error()) return fail(*sink.error());
      if (p != 0) return fail(step_error(kExtractStep, p, RarStep::Process));
      if (hd.RedirType == kRedirHardLink || hd.RedirType == kRedirFileCopy) {
        // Both name an earlier member whose data this one shares: a copy of what we wrote.
        const std::string source = nfc(normalize_separators(h.redirect_target()));
        if (!written.contains(source)) return fail(step_error(kExtractStep, ERAR_EREFERENCE, RarStep::Process));
        if (auto c = sink.copy_from(writer.display_path(*safe_relative(source))); !c) return fail(c.error());
      } else if (hd.RedirType != 0 && !sink.wrote()) {
        // A link carries no data of its own in RAR 5: its target is the stored content.
        const std::string target = h.redirect_target();
        if (sink.write(target.data(), target.size()) != 0) return fail(*sink.error());
      }
      if (auto f = sink.finish(); !f) return fail(f.error());
      written.insert(std::move(name));
      processed += size;
      ++files_done;
    }
    if (req.cancelled()) return fail(cancelled_error());
  }
  return ExtractSummary{req.dest, processed, files_done, dirs};
}

}  // namespace

Result<std::vector<RarRecord>> open_rar_list(const std::string& path, const std::optional<std::string>& password) {
  if (holds_nul(password)) return fail(std::string(kRarPasswordNulText), ErrorKind::WrongPassword);
  Utf8ThreadLocale utf8;
  auto opened = open_handle(path, RAR_OM_LIST, password);
  if (!opened) return fail(opened.error());
  RarHandle& h = *opened;
  h.set_callback(on_message, nullptr);
  std::vector<RarRecord> records;
  for (;;) {
    const int read = h.read_header();
    if (read == ERAR_END_ARCHIVE) return records;
    if (read != 0) return fail(step_error(kListStep, read, RarStep::Read));
    if (int p = h.process(RAR_SKIP); p != 0) return fail(step_error(kListStep, p, RarStep::Process));
    const RARHeaderDataEx& hd = h.header();
    std::string name = header_name(hd);
    if (is_junk_entry(name)) continue;
    records.push_back(RarRecord{std::move(name), unpacked_size(hd), !is_dir_header(hd)});
  }
}

std::unique_ptr<ArchiveEngine> make_rar_engine(std::string path) { return std::make_unique<RarEngine>(std::move(path)); }

}  // namespace kelvad
