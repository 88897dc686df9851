// Traditional PKWARE encryption ("ZipCrypto"), decryption side, after the ZIP application note.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "engine/io/byte_source.h"

namespace kelvad {

class ZipCryptoSource : public ByteSource {
 public:
  // Reads and decrypts the 12-byte encryption header. Returns the source when its last byte
  // equals `check_byte`; otherwise an error of kind WrongPassword with `wrong_password_text`.
  // A header cut short is an upstream failure or "i/o error".
  [[nodiscard]] static Result<std::unique_ptr<ZipCryptoSource>> create(
      std::unique_ptr<ByteSource> upstream, std::span<const std::byte> password, uint8_t check_byte,
      std::string_view wrong_password_text);
  [[nodiscard]] Result<size_t> read(std::span<std::byte> buf) override;

 private:
  explicit ZipCryptoSource(std::unique_ptr<ByteSource> up) : up_(std::move(up)) {}
  void update(uint8_t plain);
  uint8_t decrypt(uint8_t cipher);

  std::unique_ptr<ByteSource> up_;
  std::array<uint32_t, 3> keys_{0x12345678u, 0x23456789u, 0x34567890u};
};

}  // namespace kelvad
