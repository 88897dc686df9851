// The UnRAR handle wrapper and its text conversions.
#include "engine/rar/rar_handle.h"

#include <cstddef>
#include <cstring>
#include <utility>

#include "engine/text/legacy.h"

namespace kelvad {

namespace {
constexpr unsigned kRedirectUnits = 4096;
}  // namespace

Utf8ThreadLocale::Utf8ThreadLocale() {
  utf8_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (utf8_ != locale_t(0)) previous_ = ::uselocale(utf8_);
}

Utf8ThreadLocale::~Utf8ThreadLocale() {
  if (utf8_ == locale_t(0)) return;
  ::uselocale(previous_);
  ::freelocale(utf8_);
}

std::wstring to_wide(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  for (size_t i = 0; i < n;) {
    const unsigned char b = s[i];
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (s[i + k] & 0xC0) == 0x80;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are malformed too.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    out.push_back(ok ? static_cast<wchar_t>(cp) : L'\uFFFD');
    i += ok ? len : 1;
  }
  return out;
}

std::string from_wide(const wchar_t* units, size_t max) {
  std::string out;
  size_t n = 0;
  while (n < max && units[n] != 0) ++n;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const auto u = static_cast<uint32_t>(units[i]);
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
      continue;
    }
    // The UTF-16 names of RAR 4 reach us unit by unit: a high half followed by a low half is one
    // character beyond the Basic Multilingual Plane.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      const auto low = static_cast<uint32_t>(units[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        text::append_utf8(out, static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
        ++i;
        continue;
      }
    }
    const bool scalar = u <= 0x10FFFF && (u < 0xD800 || u > 0xDFFF);
    text::append_utf8(out, scalar ? static_cast<char32_t>(u) : U'\uFFFD');
  }
  return out;
}

RarHandle RarHandle::open(const std::string& path, unsigned mode) {
  RarHandle h;
  std::wstring name = to_wide(path);
  RAROpenArchiveDataEx data;
  std::memset(&data, 0, sizeof data);
  data.ArcNameW = name.data();
  data.OpenMode = mode;
  h.handle_ = RAROpenArchiveEx(&data);
  h.open_result_ = data.OpenResult;
  return h;
}

RarHandle::RarHandle(RarHandle&& o) noexcept
    : handle_(std::exchange(o.handle_, nullptr)),
      open_result_(o.open_result_),
      callback_(o.callback_),
      user_data_(o.user_data_),
      header_(std::move(o.header_)),
      redirect_(std::move(o.redirect_)) {}

RarHandle::~RarHandle() { close(); }

void RarHandle::close() {
  if (handle_ == nullptr) return;
  RARCloseArchive(handle_);
  handle_ = nullptr;
}

void RarHandle::set_password(const std::string& password) {
  std::string copy = password;  // the library's prototype takes a mutable pointer
  RARSetPassword(handle_, copy.data());
  // The key material need not outlive the call.
  std::memset(copy.data(), 0, copy.size());
}

void RarHandle::set_callback(RarCallback callback, void* user_data) {
  callback_ = callback;
  user_data_ = user_data;
}

void RarHandle::install() const {
  RARSetCallback(handle_, callback_, reinterpret_cast<LPARAM>(user_data_));
}

int RarHandle::read_header() {
  if (!redirect_) {
    redirect_ = std::make_unique<wchar_t[]>(kRedirectUnits);
    std::memset(header_.get(), 0, sizeof(RARHeaderDataEx));
  }
  // The record is 14 KiB, mostly text buffers that the library fills up to their NUL and a
  // reserved tail it never writes: zeroing the names' first units and the fields between them
  // and the tail leaves it as a zero-filled record would be for the library, at a hundredth of
  // the cost for an archive of small members.
  RARHeaderDataEx& h = *header_;
  h.ArcName[0] = 0;
  h.ArcNameW[0] = 0;
  h.FileName[0] = 0;
  h.FileNameW[0] = 0;
  std::memset(&h.Flags, 0, offsetof(RARHeaderDataEx, Reserved) - offsetof(RARHeaderDataEx, Flags));
  redirect_[0] = 0;
  header_->RedirName = redirect_.get();
  header_->RedirNameSize = kRedirectUnits;
  install();
  return RARReadHeaderEx(handle_, header_.get());
}

std::string RarHandle::redirect_target() const {
  if (header_->RedirType == 0 || !redirect_) return {};
  return from_wide(redirect_.get(), kRedirectUnits);
}

int RarHandle::process(int operation) {
  install();
  return RARProcessFileW(handle_, operation, nullptr, nullptr);
}

}  // namespace kelvad
