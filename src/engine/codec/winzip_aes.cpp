// WinZip AES decryption over OpenSSL libcrypto.
#include "engine/codec/winzip_aes.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstring>
#include <vector>

namespace kelvad {

namespace {
constexpr size_t kVerifierSize = 2;
constexpr size_t kAuthCodeSize = 10;
constexpr size_t kBlock = 16;
constexpr size_t kKeystreamBlocks = 1024;  // 16 KiB of keystream per cipher call

Error auth_error() { return Error(std::string(kInvalidAuthCodeText)); }
Error io_error() { return Error("i/o error", ErrorKind::Io); }
}  // namespace

struct WinZipAesSource::State {
  std::unique_ptr<ByteSource> up;
  uint64_t data_left = 0;
  EVP_CIPHER_CTX* cipher = nullptr;
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* hmac = nullptr;
  std::array<uint8_t, kBlock> counter{};  // little-endian block counter
  std::vector<uint8_t> keystream = std::vector<uint8_t>(kBlock * kKeystreamBlocks);
  size_t ks_pos = 0, ks_len = 0;
  bool finished = false;
  std::optional<Error> error;

  ~State() {
    EVP_CIPHER_CTX_free(cipher);
    EVP_MAC_CTX_free(hmac);
    EVP_MAC_free(mac);
  }

  bool refill_keystream() {
    std::array<uint8_t, kBlock * kKeystreamBlocks> counters;
    for (size_t b = 0; b < kKeystreamBlocks; ++b) {
      for (size_t i = 0; i < kBlock && ++counter[i] == 0; ++i) {
      }
      std::memcpy(counters.data() + b * kBlock, counter.data(), kBlock);
    }
    int outl = 0;
    if (EVP_EncryptUpdate(cipher, keystream.data(), &outl, counters.data(), static_cast<int>(counters.size())) != 1)
      return false;
    ks_pos = 0;
    ks_len = static_cast<size_t>(outl);
    return ks_len > 0;
  }
};

WinZipAesSource::WinZipAesSource(std::unique_ptr<State> s) : s_(std::move(s)) {}
WinZipAesSource::~WinZipAesSource() = default;

Result<std::unique_ptr<WinZipAesSource>> WinZipAesSource::create(std::unique_ptr<ByteSource> upstream,
                                                                  uint64_t stored_size, int strength,
                                                                  std::span<const std::byte> password,
                                                                  std::string_view wrong_password_text) {
  if (strength < 1 || strength > 3) return fail(io_error());
  const size_t key_len = 8 + 8 * static_cast<size_t>(strength);  // 16, 24, 32
  const size_t salt_len = key_len / 2;                             // 8, 12, 16
  if (stored_size < salt_len + kVerifierSize + kAuthCodeSize) return fail(auth_error());

  auto s = std::make_unique<State>();
  s->up = std::move(upstream);
  std::array<std::byte, 16 + kVerifierSize> head{};
  auto got = read_full(*s->up, std::span(head).first(salt_len + kVerifierSize));
  if (!got) return fail(got.error());
  if (*got < salt_len + kVerifierSize) return fail(io_error());

  // Derived bytes: encryption key, authentication key, 2-byte verifier.
  std::array<uint8_t, 2 * 32 + kVerifierSize> derived{};
  const size_t derived_len = 2 * key_len + kVerifierSize;
  if (PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                             reinterpret_cast<const unsigned char*>(head.data()), static_cast<int>(salt_len),
                             1000, static_cast<int>(derived_len), derived.data()) != 1)
    return fail(io_error());
  if (std::memcmp(derived.data() + 2 * key_len, head.data() + salt_len, kVerifierSize) != 0)
    return fail(std::string(wrong_password_text), ErrorKind::WrongPassword);

  const EVP_CIPHER* aes = strength == 1 ? EVP_aes_128_ecb() : strength == 2 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
  s->cipher = EVP_CIPHER_CTX_new();
  if (!s->cipher || EVP_EncryptInit_ex(s->cipher, aes, nullptr, derived.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(s->cipher, 0) != 1)
    return fail(io_error());
  s->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  s->hmac = s->mac ? EVP_MAC_CTX_new(s->mac) : nullptr;
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  if (!s->hmac || EVP_MAC_init(s->hmac, derived.data() + key_len, key_len, params) != 1) return fail(io_error());
  OPENSSL_cleanse(derived.data(), derived.size());
  s->data_left = stored_size - salt_len - kVerifierSize - kAuthCodeSize;
  return std::unique_ptr<WinZipAesSource>(new WinZipAesSource(std::move(s)));
}

Result<size_t> WinZipAesSource::read(std::span<std::byte> buf) {
  State& s = *s_;
  if (s.error) return fail(*s.error);
  if (s.data_left == 0 || buf.empty()) return 0;
  if (buf.size() > s.data_left) buf = buf.first(static_cast<size_t>(s.data_left));
  auto n = s.up->read(buf);
  if (!n) {
    s.error = n.error();
    return fail(*s.error);
  }
  if (*n == 0) {
    // The file ends inside the data: the code cannot match.
    s.error = auth_error();
    return fail(*s.error);
  }
  auto* p = reinterpret_cast<uint8_t*>(buf.data());
  if (EVP_MAC_update(s.hmac, p, *n) != 1) {
    s.error = io_error();
    return fail(*s.error);
  }
  for (size_t i = 0; i < *n; ++i) {
    if (s.ks_pos == s.ks_len && !s.refill_keystream()) {
      s.error = io_error();
      return fail(*s.error);
    }
    p[i] ^= s.keystream[s.ks_pos++];
  }
  s.data_left -= *n;
  return *n;
}

Result<void> WinZipAesSource::finish() {
  State& s = *s_;
  if (s.error) return fail(*s.error);
  if (s.finished) return {};
  std::array<std::byte, 4096> scratch;
  while (s.data_left > 0) {
    auto n = read(scratch);
    if (!n) return fail(n.error());
  }
  std::array<std::byte, kAuthCodeSize> stored{};
  auto got = read_full(*s.up, stored);
  if (!got) return fail(got.error());
  std::array<uint8_t, EVP_MAX_MD_SIZE> code{};
  size_t code_len = 0;
  if (EVP_MAC_final(s.hmac, code.data(), &code_len, code.size()) != 1 || code_len < kAuthCodeSize ||
      *got != kAuthCodeSize || CRYPTO_memcmp(code.data(), stored.data(), kAuthCodeSize) != 0) {
    s.error = auth_error();
    return fail(*s.error);
  }
  s.finished = true;
  return {};
}

}  // namespace kelvad
