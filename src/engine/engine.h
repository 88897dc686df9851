// The engine contract: shared types, errors, and the interface every archive engine implements.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvad {

// Lets code branch on a failure without comparing texts.
enum class ErrorKind {
  Other,
  Cancelled,
  WrongPassword,
  Io,
};

// One user-facing text; that text is all a caller ever shows.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other)
      : text_(std::move(text)), kind_(kind) {}

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }

  // Wraps this error's text into a step template such as "打开 ZIP 失败: {}", keeping its kind.
  Error with_step(std::string_view step_prefix) const {
    return Error(std::string(step_prefix) + text_, kind_);
  }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::Other;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected(Error(std::move(text), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// The text of the operating system's error `errnum`: its description, a blank, "(os error N)".
std::string os_error_text(int errnum);
// An Io error carrying os_error_text(errnum).
Error os_error(int errnum);

inline constexpr std::string_view kCancelledText = "已取消";
inline Error cancelled_error() { return Error(std::string(kCancelledText), ErrorKind::Cancelled); }

enum class ArchiveFormat { Zip, SevenZ, Rar, Tar, Gzip, Bzip2, Xz };

// "ZIP", "7Z", "RAR", "TAR", "GZIP", "BZIP2", "XZ".
std::string_view format_display_name(ArchiveFormat f);

struct ArchiveEntry {
  std::string name;
  uint64_t size = 0;
  uint64_t compressed_size = 0;
  bool is_dir = false;
  std::optional<uint64_t> modified;

  bool operator==(const ArchiveEntry&) const = default;
};

struct ExtractProgress {
  std::string current_file;
  uint64_t processed_bytes = 0;
  uint64_t total_bytes = 0;
  uint32_t files_done = 0;
  uint32_t files_total = 0;
};

struct ExtractSummary {
  std::string output_dir;
  uint64_t bytes = 0;
  uint32_t files = 0;
  uint32_t dirs = 0;
};

// Shared with the task registry; engines only read it, with relaxed loads.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
inline CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }
inline bool is_cancelled(const CancelFlag& f) { return f && f->load(std::memory_order_relaxed); }

// Called synchronously on the extracting thread, any number of times.
using ProgressCallback = std::function<void(const ExtractProgress&)>;

struct ExtractRequest {
  std::string dest;
  std::optional<std::string> password;
  std::optional<std::vector<std::string>> selection;
  ProgressCallback progress;
  CancelFlag cancel;

  void report(const ExtractProgress& p) const {
    if (progress) progress(p);
  }
  bool cancelled() const { return is_cancelled(cancel); }
};

// Receives a listing entry by entry, for callers that write it out as it comes.
class EntrySink {
 public:
  virtual ~EntrySink() = default;
  // How many entries follow and how many bytes their names take, when the engine knows it
  // before the first one; a hint only.
  virtual void expect(size_t /*entries*/, size_t /*name_bytes*/) {}
  virtual void add(ArchiveEntry entry) = 0;
};

// One opened archive. Keeps no file open between calls; used by one thread at a time.
class ArchiveEngine {
 public:
  virtual ~ArchiveEngine() = default;
  virtual ArchiveFormat kind() const = 0;
  [[nodiscard]] virtual Result<std::vector<ArchiveEntry>> list() = 0;
  // The same listing handed to `sink` one entry at a time. On failure the sink may have seen
  // some entries; the error is the one list() gives.
  [[nodiscard]] virtual Result<void> list_into(EntrySink& sink) {
    auto entries = list();
    if (!entries) return fail(entries.error());
    sink.expect(entries->size(), 0);
    for (auto& e : *entries) sink.add(std::move(e));
    return {};
  }
  [[nodiscard]] virtual Result<ExtractSummary> extract(const ExtractRequest& request) = 0;
};

}  // namespace kelvad
