// CRC-32 check at end of data.
#include "engine/codec/crc_check.h"

#include "engine/codec/crc32.h"

namespace kelvad {

Result<size_t> CrcCheckSource::read(std::span<std::byte> buf) {
  if (error_) return fail(*error_);
  if (done_ || buf.empty()) return 0;
  auto n = up_->read(buf);
  if (!n) {
    error_ = n.error();
    // A decoder fails on data that a wrong key garbled; an authentication code that fails too
    // says so better.
    if (finish_ && error_->kind() != ErrorKind::Io) {
      if (auto r = std::exchange(finish_, {})(); !r) error_ = r.error();
    }
    return fail(*error_);
  }
  if (*n > 0) {
    crc_ = crc32_update(crc_, buf.first(*n));
    return *n;
  }
  done_ = true;
  if (finish_) {
    if (auto r = finish_(); !r) {
      error_ = r.error();
      return fail(*error_);
    }
  }
  if (check_ && crc_ != expected_) {
    error_ = Error(std::string(kInvalidChecksumText));
    return fail(*error_);
  }
  return 0;
}

}  // namespace kelvad
