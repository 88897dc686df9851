// A pass-through source that checks the CRC-32 of everything it delivered when its upstream ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "engine/io/byte_source.h"

namespace kelvad {

inline constexpr std::string_view kInvalidChecksumText = "Invalid checksum";

class CrcCheckSource : public ByteSource {
 public:
  // `finish` runs once at the end of the data, before the comparison (e.g. to verify a MAC),
  // and also when the upstream fails on its data, whose error its own failure then replaces.
  // With `check_crc` false only `finish` decides.
  CrcCheckSource(std::unique_ptr<ByteSource> upstream, uint32_t expected, bool check_crc,
                 std::function<Result<void>()> finish = {})
      : up_(std::move(upstream)), expected_(expected), check_(check_crc), finish_(std::move(finish)) {}

  [[nodiscard]] Result<size_t> read(std::span<std::byte> buf) override;

 private:
  std::unique_ptr<ByteSource> up_;
  uint32_t expected_;
  uint32_t crc_ = 0;
  bool check_;
  bool done_ = false;
  std::function<Result<void>()> finish_;
  std::optional<Error> error_;
};

}  // namespace kelvad
