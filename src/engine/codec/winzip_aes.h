// WinZip AES decryption (AE-1 and AE-2), after the published WinZip AES specification: a salt and
// a 2-byte password verifier before the data, AES-CTR with a little-endian counter from 1,
// PBKDF2-HMAC-SHA1 (1000 rounds) keys, and a 10-byte HMAC-SHA1 code after the data.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/io/byte_source.h"

namespace kelvad {

inline constexpr std::string_view kInvalidAuthCodeText =
    "Invalid authentication code, this could be due to an invalid password or errors in the data";

class WinZipAesSource : public ByteSource {
 public:
  // strength 1, 2 or 3 (128, 192, 256-bit keys); `stored_size` is the entry's compressed size,
  // salt, verifier and code included. A verifier mismatch is kind WrongPassword with
  // `wrong_password_text`.
  [[nodiscard]] static Result<std::unique_ptr<WinZipAesSource>> create(
      std::unique_ptr<ByteSource> upstream, uint64_t stored_size, int strength,
      std::span<const std::byte> password, std::string_view wrong_password_text);
  ~WinZipAesSource() override;
  WinZipAesSource(const WinZipAesSource&) = delete;
  WinZipAesSource& operator=(const WinZipAesSource&) = delete;

  [[nodiscard]] Result<size_t> read(std::span<std::byte> buf) override;
  // Reads what the decoder above left unread and checks the authentication code.
  [[nodiscard]] Result<void> finish();

 private:
  struct State;
  explicit WinZipAesSource(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace kelvad
