// One open archive of the UnRAR library, closed exactly once, and the text conversions its calls need.
#pragma once

#include <locale.h>

#include <memory>
#include <string>
#include <string_view>

#include "engine/rar/unrar_api.h"

namespace kelvad {

// The library turns wide names and the password into bytes with the C library's multibyte
// functions, which follow the thread's locale: under the "C" locale it cannot open a path with
// non-ASCII characters and never matches a non-ASCII password. While this lives, the calling
// thread converts as UTF-8, whatever the process locale is.
class Utf8ThreadLocale {
 public:
  Utf8ThreadLocale();
  ~Utf8ThreadLocale();
  Utf8ThreadLocale(const Utf8ThreadLocale&) = delete;
  Utf8ThreadLocale& operator=(const Utf8ThreadLocale&) = delete;

 private:
  locale_t utf8_ = locale_t(0);
  locale_t previous_ = locale_t(0);
};

// UTF-8 to the library's wide strings, one unit per scalar value; a malformed byte becomes U+FFFD.
std::wstring to_wide(std::string_view utf8);
// Wide units up to the first NUL (at most `max`) to UTF-8. A high surrogate followed by a low
// one is joined into the character they encode; any other unit that is no scalar value (a lone
// surrogate, or above U+10FFFF) becomes U+FFFD.
std::string from_wide(const wchar_t* units, size_t max);

// The callback the library calls with its messages, as the header declares it.
using RarCallback = UNRARCALLBACK;

class RarHandle {
 public:
  // RAROpenArchiveEx on path in `mode` (RAR_OM_LIST or RAR_OM_EXTRACT), with no comment buffer
  // and no callback. The handle may be closed (none came back) and open_result() non-zero.
  static RarHandle open(const std::string& path, unsigned mode);

  RarHandle(RarHandle&& other) noexcept;
  RarHandle& operator=(RarHandle&&) = delete;
  RarHandle(const RarHandle&) = delete;
  RarHandle& operator=(const RarHandle&) = delete;
  ~RarHandle();

  bool is_open() const { return handle_ != nullptr; }
  unsigned open_result() const { return open_result_; }

  // The password's bytes and a NUL; the caller has refused a password holding a NUL.
  void set_password(const std::string& password);
  // Every read and process call installs this callback with `user_data` first.
  void set_callback(RarCallback callback, void* user_data);

  // RARReadHeaderEx into a zero-filled record; 0, ERAR_END_ARCHIVE or a failure code.
  [[nodiscard]] int read_header();
  const RARHeaderDataEx& header() const { return *header_; }
  // The link target of the current header when it is a redirection, else empty.
  std::string redirect_target() const;

  // RARProcessFileW with no destination (RAR_SKIP or RAR_TEST).
  [[nodiscard]] int process(int operation);

  // RARCloseArchive, once; later calls and the destructor do nothing more.
  void close();

 private:
  RarHandle() = default;
  void install() const;

  HANDLE handle_ = nullptr;
  unsigned open_result_ = 0;
  RarCallback callback_ = nullptr;
  void* user_data_ = nullptr;
  // Big records (about 16 KiB) kept off the stack and reused for every header.
  std::unique_ptr<RARHeaderDataEx> header_ = std::make_unique<RARHeaderDataEx>();
  std::unique_ptr<wchar_t[]> redirect_;
};

}  // namespace kelvad
