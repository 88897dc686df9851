// Traditional PKWARE decryption: three 32-bit keys stirred by CRC-32 steps per plain byte.
#include "engine/codec/zipcrypto.h"

#include <zlib.h>

namespace kelvad {

namespace {
const z_crc_t* crc_table() {
  static const z_crc_t* t = get_crc_table();
  return t;
}
uint32_t crc_step(uint32_t crc, uint8_t b) { return crc_table()[(crc ^ b) & 0xFF] ^ (crc >> 8); }
}  // namespace

void ZipCryptoSource::update(uint8_t plain) {
  keys_[0] = crc_step(keys_[0], plain);
  keys_[1] = (keys_[1] + (keys_[0] & 0xFF)) * 134775813u + 1;
  keys_[2] = crc_step(keys_[2], static_cast<uint8_t>(keys_[1] >> 24));
}

uint8_t ZipCryptoSource::decrypt(uint8_t cipher) {
  uint32_t t = (keys_[2] & 0xFFFF) | 2;
  uint8_t plain = cipher ^ static_cast<uint8_t>((t * (t ^ 1)) >> 8);
  update(plain);
  return plain;
}

Result<std::unique_ptr<ZipCryptoSource>> ZipCryptoSource::create(std::unique_ptr<ByteSource> upstream,
                                                                  std::span<const std::byte> password,
                                                                  uint8_t check_byte,
                                                                  std::string_view wrong_password_text) {
  std::unique_ptr<ZipCryptoSource> s(new ZipCryptoSource(std::move(upstream)));
  for (std::byte b : password) s->update(std::to_integer<uint8_t>(b));
  std::array<std::byte, 12> header{};
  auto n = read_full(*s->up_, header);
  if (!n) return fail(n.error());
  if (*n < header.size()) return fail("i/o error", ErrorKind::Io);
  uint8_t last = 0;
  for (std::byte b : header) last = s->decrypt(std::to_integer<uint8_t>(b));
  if (last != check_byte) return fail(std::string(wrong_password_text), ErrorKind::WrongPassword);
  return s;
}

Result<size_t> ZipCryptoSource::read(std::span<std::byte> buf) {
  auto n = up_->read(buf);
  if (!n) return n;
  auto* p = reinterpret_cast<uint8_t*>(buf.data());
  for (size_t i = 0; i < *n; ++i) p[i] = decrypt(p[i]);
  return n;
}

}  // namespace kelvad
