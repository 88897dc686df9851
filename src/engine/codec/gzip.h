// GZIP decoding (RFC 1952) of every member of a file: our header parser, ISA-L's inflate and check.
#pragma once

#include <memory>
#include <string_view>

#include "engine/io/byte_source.h"

namespace kelvad {

inline constexpr std::string_view kGzipBadHeaderText = "invalid gzip header";
inline constexpr std::string_view kGzipFieldTooLongText = "gzip header field too long";
inline constexpr std::string_view kGzipChecksumText = "corrupt gzip stream does not have a matching checksum";

class GzipSource : public ByteSource {
 public:
  // Reads and checks the first member's header now; a bad header is not a failure here but
  // the result of the first read. Later errors: the texts of inflate.h, kGzipChecksumText for
  // a CRC-32 or length that does not match, upstream failures unchanged. The data of every
  // member follows in order, zero bytes between members skipped; the source ends at the end
  // of input, or before other bytes that do not begin a member (trailing garbage), which are
  // not read.
  [[nodiscard]] static Result<std::unique_ptr<GzipSource>> create(std::unique_ptr<ByteSource> upstream);
  ~GzipSource() override;
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  [[nodiscard]] Result<size_t> read(std::span<std::byte> buf) override;

 private:
  struct State;
  explicit GzipSource(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace kelvad
