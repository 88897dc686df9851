// The RAR engine. The library reads the format; we pass it each member in test mode and take its
// data through the data callback, so every byte reaches the disk through the extraction writer.
//
// Why not let the library write: it would create the symbolic links an archive holds, and a
// later member named through such a link ("link/x") would land outside the destination although
// its name passes the safe join. Here a link member becomes a regular file holding its target.
#include "engine/rar/rar_engine.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>

#include "engine/held_reports.h"
#include "engine/io/extract_writer.h"
#include "engine/io/written_files.h"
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
// The library's own limit on a path, which bounds the volume names it reports.
constexpr size_t kVolumeNameUnits = 2048;
// Redirection types of a RAR 5 file header that name another member of the archive.
constexpr unsigned kRedirHardLink = 4;
constexpr unsigned kRedirFileCopy = 5;
constexpr size_t kCopyBufferSize = 1024 * 1024;
constexpr size_t kWriteBufferSize = 1024 * 1024;

Error step_error(std::string_view step, int code, RarStep at) {
  return Error(std::string(step) + rar_code_text(code, at),
               rar_code_is_password(code) ? ErrorKind::WrongPassword : ErrorKind::Other);
}

uint64_t unpacked_size(const RARHeaderDataEx& h) {
  return static_cast<uint64_t>(h.UnpSize) | (static_cast<uint64_t>(h.UnpSizeHigh) << 32);
}

// A folder link of Windows carries the folder flag too, but it is a link, written as every link
// is: a file holding its target.
bool is_dir_header(const RARHeaderDataEx& h) { return (h.Flags & RHDF_DIRECTORY) != 0 && h.RedirType == 0; }

// The name a member is listed, selected and written under, below the current folder; none for
// the folder "./" itself.
std::optional<std::string> header_name(const RARHeaderDataEx& h) {
  return take_below_current_folder(nfc(normalize_separators(from_wide(h.FileNameW, kNameUnits))), is_dir_header(h));
}

bool holds_nul(const std::optional<std::string>& password) {
  return password && password->find('\0') != std::string::npos;
}

// The library copies a name into a buffer of kNameUnits with its NUL: a name that fills the
// buffer may have been cut there, and two names cut to the same text would become one file.
bool name_may_be_cut(const RARHeaderDataEx& h) { return ::wcsnlen(h.FileNameW, kNameUnits) >= kNameUnits - 1; }

// Reading the umask by setting it would change it for an instant under the other threads of the
// process; the kernel reports it in the process status.
mode_t process_umask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// What the library gives a file it writes beyond its data: the stored permission bits, without
// set-user-ID, set-group-ID and sticky, under the process umask, and the stored modification
// time. Failures are passed over, as the library passes them over.
struct FileStamp {
  std::optional<mode_t> mode;
  std::optional<timespec> modified;

  void apply(int fd) const {
    if (mode) (void)::fchmod(fd, *mode);
    if (modified) {
      const timespec times[2] = {{0, UTIME_OMIT}, *modified};
      (void)::futimens(fd, times);
    }
  }
};

constexpr unsigned kHostUnix = 3;
constexpr unsigned kDosReadOnly = 0x01;
// Windows file times count 100 ns from 1601; this many of them lie before 1970.
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000;

FileStamp stamp_of(const RARHeaderDataEx& h, mode_t umask) {
  FileStamp stamp;
  // A link's mode says nothing of the regular file that holds its target here.
  const bool link = (h.RedirType != 0 && h.RedirType != kRedirHardLink && h.RedirType != kRedirFileCopy) ||
                    (h.HostOS == kHostUnix && (h.FileAttr & S_IFMT) == S_IFLNK);
  if (!link) {
    // Attributes of other systems carry a read-only bit, no permissions.
    const mode_t bits = h.HostOS == kHostUnix ? (h.FileAttr & 0777) : (h.FileAttr & kDosReadOnly) ? 0444 : 0666;
    stamp.mode = bits & ~umask;
  }
  if (const uint64_t ft = static_cast<uint64_t>(h.MtimeHigh) << 32 | h.MtimeLow; ft != 0) {
    const int64_t since = static_cast<int64_t>(ft) - kFileTimeUnixEpoch;
    int64_t sec = since / 10'000'000, ticks = since % 10'000'000;
    if (ticks < 0) {
      ticks += 10'000'000;
      --sec;
    }
    stamp.modified = timespec{static_cast<time_t>(sec), static_cast<long>(ticks * 100)};
  }
  return stamp;
}

// Where the data of the member being extracted goes, and the file it becomes. States:
//   Idle     no member under way: data of a member being skipped goes nowhere;
//   Waiting  a member began and no byte came yet: the file is made at the first byte, so a
//            member refused before its data (a missing or wrong password) leaves nothing;
//   Open     the file is made; data gathers in the buffer and reaches the file in large writes;
//   Failed   creating or writing failed: the error is kept and the library told to stop.
class Sink {
 public:
  enum class State { Idle, Waiting, Open, Failed };

  void begin(ExtractWriter& writer, std::string rel) {
    writer_ = &writer;
    rel_ = std::move(rel);
    state_ = State::Waiting;
    error_.reset();
  }

  // The data callback: 0 to go on, -1 to make the library stop this member.
  int on_data(std::span<const std::byte> data) {
    if (state_ == State::Idle || data.empty()) return 0;
    return append(data) ? 0 : -1;
  }

  // The library is done with the member: what is held reaches the file, so a member that
  // fails its check stays as far as it was written.
  void end_data() {
    if (state_ == State::Open) flush();
  }

  // A copy of the file at `rel`, an earlier member this extraction wrote, as this member's data.
  [[nodiscard]] Result<void> copy_from(std::string_view rel) {
    auto buf = std::make_unique_for_overwrite<std::byte[]>(kCopyBufferSize);
    auto copied = copy_written_file(*writer_, rel, std::span(buf.get(), kCopyBufferSize),
                                    [this](std::span<const std::byte> piece) -> Result<void> {
                                      if (!append(piece)) return fail(*error_);
                                      return {};
                                    });
    if (!copied) return fail(copied.error());
    return {};
  }
  [[nodiscard]] Result<void> write(std::string_view text) {
    if (!append(std::as_bytes(std::span(text)))) return fail(*error_);
    return {};
  }

  bool has_data() const { return state_ == State::Open; }
  const std::optional<Error>& error() const { return error_; }

  // Makes the file if no data came (an empty member, a link), gives it `stamp` and closes it.
  [[nodiscard]] Result<void> finish(const FileStamp& stamp) {
    if (!open() || !flush()) return fail(*error_);
    stamp.apply(out_.fd());
    auto closed = out_.close();
    state_ = State::Idle;
    if (!closed) return fail(closed.error());
    return {};
  }

 private:
  bool append(std::span<const std::byte> data) {
    if (!open()) return false;
    if (used_ + data.size() > kWriteBufferSize && !flush()) return false;
    if (data.size() >= kWriteBufferSize) return put(data);
    std::memcpy(buffer_.get() + used_, data.data(), data.size());
    used_ += data.size();
    return true;
  }
  bool flush() { return used_ == 0 || put(std::span(buffer_.get(), std::exchange(used_, 0))); }
  bool put(std::span<const std::byte> bytes) {
    if (auto w = out_.write_all(bytes); !w) return failed(w.error());
    return true;
  }
  bool open() {
    if (state_ == State::Waiting) {
      auto f = writer_->create_file(rel_);
      if (!f) return failed(f.error());
      out_ = std::move(*f);
      state_ = State::Open;
    }
    return state_ == State::Open;
  }
  bool failed(Error e) {
    error_ = std::move(e);
    state_ = State::Failed;
    used_ = 0;
    out_ = File();
    return false;
  }

  State state_ = State::Idle;
  ExtractWriter* writer_ = nullptr;
  std::string rel_;
  File out_;
  std::optional<Error> error_;
  std::unique_ptr<std::byte[]> buffer_ = std::make_unique_for_overwrite<std::byte[]>(kWriteBufferSize);
  size_t used_ = 0;
};

// What the library's callback reaches: the volume it is reading and the sink of member data.
struct CallbackContext {
  CallbackContext(std::string first_volume, Sink* data_sink) : volume(std::move(first_volume)), sink(data_sink) {}

  std::string volume;
  Sink* sink = nullptr;
  std::vector<std::string> earlier;  // the volumes read before `volume`, in order
};

// Answers the library: volumes it finds go on (and are noted), a volume it must ask for stops
// it; it is given no password and no larger dictionary; member data goes to the sink, if any.
int CALLBACK on_message(UINT msg, LPARAM user_data, LPARAM p1, LPARAM p2) {
  auto* context = reinterpret_cast<CallbackContext*>(user_data);
  try {
    switch (msg) {
      case UCM_CHANGEVOLUMEW:
        if (p2 == RAR_VOL_ASK) return -1;
        if (context != nullptr) {
          context->earlier.push_back(std::move(context->volume));
          context->volume = from_wide(reinterpret_cast<const wchar_t*>(p1), kVolumeNameUnits);
        }
        return 0;
      case UCM_PROCESSDATA:
        if (context == nullptr || context->sink == nullptr || p2 < 0) return 0;
        return context->sink->on_data(std::span(reinterpret_cast<const std::byte*>(p1), static_cast<size_t>(p2)));
      default:
        return 0;
    }
  } catch (...) {
    return -1;  // nothing may unwind through the library's frames
  }
}

// The library passes over a header whose CRC fails or that is out of place, and answers "archive
// end" at a cut, so the listing walks every volume it read, in order; the first fault found is
// the listing's failure. An extraction needs no walk of its own: its listing pass reads the same
// volumes, and that pass's failure is the one the extraction returns.
Result<void> check_headers(const CallbackContext& context) {
  RarVolumeWalk walk;
  auto check = [&walk](const std::string& volume) -> Result<void> {
    switch (walk.next(volume)) {
      case RarHeaders::Sound: return {};
      case RarHeaders::MainHeaderDamaged: return fail(step_error(kListStep, ERAR_BAD_DATA, RarStep::Open));
      case RarHeaders::HeaderDamaged: return fail(step_error(kListStep, ERAR_BAD_DATA, RarStep::Read));
      case RarHeaders::Cut: return fail(std::string(kListStep) + std::string(kRarCutText));
    }
    return {};
  };
  for (const auto& volume : context.earlier)
    if (auto c = check(volume); !c) return c;
  return check(context.volume);
}

// The open step shared by both passes; the handle comes back open or the open's failure.
Result<RarHandle> open_handle(const std::string& path, unsigned mode, const std::optional<std::string>& password) {
  // Main headers the library would crash on rather than fail, or pass over when their CRC fails:
  // refuse them as the damage they are, in the first volume and in every one it may go on to.
  if (const auto refused = rar_volume_set_may_open(path, password))
    return fail(step_error(*refused == 0 ? kOpenStep : kListStep, ERAR_BAD_DATA, RarStep::Open));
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

// The listing pass: opens path in list mode, reads and passes over every header and hands each
// record that is not junk to `each`. A set `stop` ends it between headers with the cancel text.
Result<void> walk_list(const std::string& path, const std::optional<std::string>& password,
                       const std::function<void(RarRecord&&)>& each, const std::atomic<bool>* stop = nullptr) {
  if (holds_nul(password)) return fail(std::string(kRarPasswordNulText), ErrorKind::WrongPassword);
  Utf8ThreadLocale utf8;
  auto opened = open_handle(path, RAR_OM_LIST, password);
  if (!opened) return fail(opened.error());
  RarHandle& h = *opened;
  CallbackContext context{path, nullptr};
  h.set_callback(on_message, &context);
  for (;;) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return fail(cancelled_error());
    const int read = h.read_header();
    if (read == ERAR_END_ARCHIVE) break;
    if (read != 0) return fail(step_error(kListStep, read, RarStep::Read));
    if (int p = h.process(RAR_SKIP); p != 0) return fail(step_error(kListStep, p, RarStep::Process));
    const RARHeaderDataEx& hd = h.header();
    auto name = header_name(hd);
    if (!name || is_junk_entry(*name)) continue;
    each(RarRecord{std::move(*name), unpacked_size(hd), !is_dir_header(hd)});
  }
  return check_headers(context);
}

// The listing pass of an extraction, for its totals, on a thread of its own beside the
// extraction pass, so that the two read the archive's headers at once. Where no thread can be
// had, it runs in the caller first, as written. Waits for its thread when dropped.
class ListingPass {
 public:
  ListingPass(const std::string& path, const std::optional<std::string>& password, const SelectionMatcher& selected) {
    auto run = [this, &path, &password, &selected] {
      ExtractTotals t;
      auto walked = walk_list(path, password, [&](RarRecord&& r) {
        if (!r.is_file || !selected.matches(r.name)) return;
        ++t.files;
        t.bytes += r.size;
      }, &stop_);
      result_ = walked ? Result<ExtractTotals>(t) : Result<ExtractTotals>(std::unexpected(walked.error()));
      done_.store(true, std::memory_order_release);
    };
    try {
      thread_ = std::thread(run);
    } catch (const std::system_error&) {
      run();
    }
  }
  ~ListingPass() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ListingPass(const ListingPass&) = delete;
  ListingPass& operator=(const ListingPass&) = delete;

  bool done() const { return done_.load(std::memory_order_acquire); }
  const Result<ExtractTotals>& wait() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  std::atomic<bool> stop_ = false;
  std::atomic<bool> done_ = false;
  Result<ExtractTotals> result_;
  std::thread thread_;
};

// The extraction pass's reports, held until the listing pass has its totals, which a report
// made once it is done takes. A failed listing pass fails the next report, which ends the
// extraction pass there.
class ReportGate {
 public:
  ReportGate(const ExtractRequest& req, ListingPass& listing) : listing_(listing), reports_(req) {}

  [[nodiscard]] Result<void> report(ExtractProgress p) {
    if (!reports_.have_totals() && listing_.done())
      if (auto s = settle(); !s) return s;
    reports_.add(std::move(p));
    return {};
  }
  // Waits for the listing pass and sends what waits; its failure is the operation's.
  [[nodiscard]] Result<void> settle() {
    if (reports_.have_totals()) return {};
    const auto& counted = listing_.wait();
    if (!counted) return fail(counted.error());
    reports_.set_totals(*counted);
    return {};
  }

 private:
  ListingPass& listing_;
  HeldReports reports_;
};

class RarEngine : public ArchiveEngine {
 public:
  explicit RarEngine(std::string path) : path_(std::move(path)) {}

  ArchiveFormat kind() const override { return ArchiveFormat::Rar; }
  Result<std::vector<ArchiveEntry>> list() override;
  Result<void> list_into(EntrySink& sink) override;
  Result<ExtractSummary> extract(const ExtractRequest& req) override;

 private:
  Result<ExtractSummary> extract_pass(const ExtractRequest& req, const SelectionMatcher& selected,
                                      ReportGate& reports) const;

  std::string path_;
};

Result<void> RarEngine::list_into(EntrySink& sink) {
  size_t handed = 0;
  auto add = [&](RarRecord&& r) {
    ++handed;
    sink.add(ArchiveEntry{std::move(r.name), r.size, 0, !r.is_file, std::nullopt});
  };
  auto first = walk_list(path_, std::nullopt, add);
  if (first) return {};
  // The library takes an empty password as none, so this repeats the first try entry for entry;
  // the entries the first try handed over before it failed are not handed over twice.
  const size_t before = handed;
  size_t seen = 0;
  auto second = walk_list(path_, std::string(), [&](RarRecord&& r) {
    if (seen++ >= before) add(std::move(r));
  });
  if (!second) return fail(second.error());
  return {};
}

Result<std::vector<ArchiveEntry>> RarEngine::list() {
  struct Collect : EntrySink {
    std::vector<ArchiveEntry> out;
    void add(ArchiveEntry e) override { out.push_back(std::move(e)); }
  } collect;
  if (auto listed = list_into(collect); !listed) return fail(listed.error());
  return std::move(collect.out);
}

Result<ExtractSummary> RarEngine::extract(const ExtractRequest& req) {
  if (holds_nul(req.password)) return fail(std::string(kRarPasswordNulText), ErrorKind::WrongPassword);
  const SelectionMatcher selected(req.selection);
  ListingPass listing(path_, req.password, selected);
  ReportGate reports(req, listing);
  auto result = extract_pass(req, selected, reports);
  if (!result && result.error().kind() == ErrorKind::Cancelled) return result;
  // A failure of the listing pass comes first, as it would have had the pass run first.
  if (auto settled = reports.settle(); !settled) return fail(settled.error());
  // A cancel made in answer to a report that waited for the totals is seen now, as it would have
  // been after that report's entry.
  if (result && req.cancelled()) return fail(cancelled_error());
  return result;
}

Result<ExtractSummary> RarEngine::extract_pass(const ExtractRequest& req, const SelectionMatcher& selected,
                                               ReportGate& reports) const {
  Utf8ThreadLocale utf8;
  auto opened = open_handle(path_, RAR_OM_EXTRACT, req.password);
  if (!opened) return fail(opened.error());
  RarHandle& h = *opened;
  if (req.cancelled()) return fail(cancelled_error());

  ExtractWriter writer(req.dest);
  Sink sink;
  CallbackContext context{path_, &sink};
  h.set_callback(on_message, &context);
  const mode_t umask = process_umask();
  uint64_t processed = 0;
  uint32_t files_done = 0, dirs = 0;
  WrittenFiles written;

  // One selected file member, from its report to its closed file.
  auto extract_file = [&](const RARHeaderDataEx& hd, const std::string& name) -> Result<void> {
    auto rel = safe_relative(name);
    if (!rel) return fail(rel.error());
    if (auto r = reports.report(ExtractProgress{name, processed, 0, files_done, 0}); !r) return r;
    if (name_may_be_cut(hd)) return fail(std::string(kExtractStep) + std::string(kRarLongNameText));
    const bool shares_data = hd.RedirType == kRedirHardLink || hd.RedirType == kRedirFileCopy;
    std::string source;
    if (shares_data) {
      // Both name an earlier member whose data this one shares: a copy of what we wrote.
      source = *take_below_current_folder(nfc(normalize_separators(h.redirect_target())), false);
      if (!written.contains(source)) return fail(step_error(kExtractStep, ERAR_EREFERENCE, RarStep::Process));
      // Its own earlier name holds the data already; copying would truncate the source first.
      if (same_file_path(*safe_relative(source), *rel)) {
        if (int p = h.process(RAR_SKIP); p != 0) return fail(step_error(kExtractStep, p, RarStep::Process));
        return {};
      }
    }
    sink.begin(writer, std::move(*rel));
    const int p = h.process(RAR_TEST);
    sink.end_data();
    if (sink.error()) return fail(sink.error()->with_step(kExtractStep));
    if (p != 0) return fail(step_error(kExtractStep, p, RarStep::Process));
    Result<void> data;
    if (shares_data) {
      data = sink.copy_from(*safe_relative(source));
    } else if (hd.RedirType != 0 && !sink.has_data()) {
      // A link carries no data of its own in RAR 5: its target is the stored content.
      data = sink.write(h.redirect_target());
    }
    if (data) data = sink.finish(stamp_of(hd, umask));
    if (!data) return fail(data.error().with_step(kExtractStep));
    return {};
  };

  for (;;) {
    const int read = h.read_header();
    if (read == ERAR_END_ARCHIVE) break;
    if (read != 0) return fail(step_error(kReadStep, read, RarStep::Read));
    const RARHeaderDataEx& hd = h.header();
    auto kept = header_name(hd);

    if (!kept || is_junk_entry(*kept) || !selected.matches(*kept)) {
      if (int p = h.process(RAR_SKIP); p != 0) return fail(step_error(kSkipStep, p, RarStep::Process));
    } else if (is_dir_header(hd)) {
      if (auto r = reports.report(ExtractProgress{std::move(*kept), processed, 0, files_done, 0}); !r)
        return fail(r.error());
      if (int p = h.process(RAR_SKIP); p != 0) return fail(step_error(kSkipDirStep, p, RarStep::Process));
      ++dirs;
    } else {
      std::string name = std::move(*kept);
      if (auto f = extract_file(hd, name); !f) return fail(f.error());
      processed += unpacked_size(hd);
      ++files_done;
      written.add(std::move(name));
    }
    if (req.cancelled()) return fail(cancelled_error());
  }
  return ExtractSummary{req.dest, processed, files_done, dirs};
}

}  // namespace

Result<std::vector<RarRecord>> open_rar_list(const std::string& path, const std::optional<std::string>& password) {
  std::vector<RarRecord> records;
  auto walked = walk_list(path, password, [&](RarRecord&& r) { records.push_back(std::move(r)); });
  if (!walked) return fail(walked.error());
  return records;
}

std::unique_ptr<ArchiveEngine> make_rar_engine(std::string path) { return std::make_unique<RarEngine>(std::move(path)); }

}  // namespace kelvad
