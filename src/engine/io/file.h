// An owned file descriptor whose failures are the operating system's error texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/io/byte_source.h"

namespace kelvad {

inline constexpr std::string_view kNotRegularFileText = "不是普通文件";

class File : public SeekableSource {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  File& operator=(File&& o) noexcept;
  ~File() override;

  // Opens a regular file (links followed) for reading. Anything else is refused before it is
  // opened: a folder with EISDIR's text, a pipe, socket or device with kNotRegularFileText, as
  // opening a pipe would wait for a writer and opening a device may act on it. The open itself is
  // non-blocking (cleared afterwards) and checked again, so a file swapped for a pipe in between
  // cannot block either.
  [[nodiscard]] static Result<File> open_read(const std::string& path);
  // Creates or truncates, mode 0o666 before the umask.
  [[nodiscard]] static Result<File> create_truncate(const std::string& path);
  // Opens for reading and writing, creating or truncating (writers that seek back).
  [[nodiscard]] static Result<File> create_read_write(const std::string& path);
  // Takes ownership of an open descriptor.
  static File adopt(int fd) { return File(fd); }
  // For a descriptor opened with O_NONBLOCK (so that a pipe swapped in cannot block the open):
  // refuses anything but a regular file as open_read does, then clears O_NONBLOCK.
  [[nodiscard]] Result<void> require_regular();

  [[nodiscard]] Result<size_t> read(std::span<std::byte> buf) override;
  [[nodiscard]] Result<void> seek(uint64_t offset) override;
  [[nodiscard]] Result<uint64_t> size() override;
  [[nodiscard]] Result<uint64_t> tell();
  // Reads at an absolute offset without moving the file position.
  [[nodiscard]] Result<size_t> pread(std::span<std::byte> buf, uint64_t offset);
  [[nodiscard]] Result<void> write_all(std::span<const std::byte> data);
  [[nodiscard]] Result<void> close();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// `length` bytes of `file` from `offset`, read at their own offsets, so that many ranges of one
// file (on several threads too) never interfere; the range ends early where the file does. A
// failed read gives `failure` when one is set (a format's own text), else the system's error.
class FileRange : public ByteSource {
 public:
  FileRange(File& file, uint64_t offset, uint64_t length, std::optional<Error> failure = std::nullopt)
      : file_(file), at_(offset), left_(length), failure_(std::move(failure)) {}
  [[nodiscard]] Result<size_t> read(std::span<std::byte> buf) override;

 private:
  File& file_;
  uint64_t at_, left_;
  std::optional<Error> failure_;
};

// Creates dir and its missing parents, mode 0o777 before the umask; an existing folder is fine.
[[nodiscard]] Result<void> create_dir_all(const std::string& dir);

}  // namespace kelvad
