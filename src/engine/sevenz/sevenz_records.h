// Names and numbers of the 7z format shared by our reader and writer, after the published 7z
// format description (7zFormat.txt): the signature header, the property ids, the method ids and
// the variable-length number encoding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kelvad::sevenz {

// The 32-byte header at offset 0.
inline constexpr std::array<uint8_t, 6> kSignature{'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
inline constexpr size_t kSignatureHeaderSize = 32;
inline constexpr uint8_t kMajorVersion = 0;
inline constexpr uint8_t kMinorVersion = 4;  // what we write; readers accept any minor version

struct SignatureHeader {
  uint8_t major = kMajorVersion;
  uint8_t minor = kMinorVersion;
  uint32_t start_header_crc = 0;  // CRC-32 of the 20 bytes that follow it
  uint64_t next_header_offset = 0;  // from the end of the signature header
  uint64_t next_header_size = 0;
  uint32_t next_header_crc = 0;
};

// Property ids of the header records.
enum class Property : uint8_t {
  End = 0x00,
  Header = 0x01,
  ArchiveProperties = 0x02,
  AdditionalStreamsInfo = 0x03,
  MainStreamsInfo = 0x04,
  FilesInfo = 0x05,
  PackInfo = 0x06,
  UnpackInfo = 0x07,
  SubStreamsInfo = 0x08,
  Size = 0x09,
  Crc = 0x0A,
  Folder = 0x0B,
  CodersUnpackSize = 0x0C,
  NumUnpackStream = 0x0D,
  EmptyStream = 0x0E,
  EmptyFile = 0x0F,
  Anti = 0x10,
  Name = 0x11,
  CTime = 0x12,
  ATime = 0x13,
  MTime = 0x14,
  WinAttributes = 0x15,
  Comment = 0x16,
  EncodedHeader = 0x17,
  StartPos = 0x18,
  Dummy = 0x19,
};

// Method ids as stored in a coder record (big-endian bytes, read as one number).
namespace method {
inline constexpr uint64_t kCopy = 0x00;
inline constexpr uint64_t kDelta = 0x03;
inline constexpr uint64_t kBcjX86 = 0x03030103;
inline constexpr uint64_t kBcj2 = 0x0303011B;
inline constexpr uint64_t kPpc = 0x03030205;
inline constexpr uint64_t kIa64 = 0x03030401;
inline constexpr uint64_t kArm = 0x03030501;
inline constexpr uint64_t kArmThumb = 0x03030701;
inline constexpr uint64_t kSparc = 0x03030805;
inline constexpr uint64_t kLzma = 0x030101;
inline constexpr uint64_t kLzma2 = 0x21;
inline constexpr uint64_t kPpmd = 0x030401;
inline constexpr uint64_t kBzip2 = 0x040202;
inline constexpr uint64_t kDeflate = 0x040108;
inline constexpr uint64_t kDeflate64 = 0x040109;
inline constexpr uint64_t kAes = 0x06F10701;
inline constexpr uint64_t kZstd = 0x04F71101;
}  // namespace method

// Windows FILETIME: 100 ns ticks since 1601-01-01 UTC.
inline constexpr uint64_t kFiletimeUnixEpoch = 116444736000000000ULL;

// Little-endian fields of the signature header and the archive header.
inline uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
inline uint64_t le64(const uint8_t* p) { return le32(p) | (uint64_t(le32(p + 4)) << 32); }

// The 7z number: the first byte's leading 1 bits say how many little-endian bytes follow, its
// remaining bits are the number's high part.
void append_number(std::vector<uint8_t>& out, uint64_t value);
// Reads one number at `pos`, advancing it; none when the bytes end first.
std::optional<uint64_t> read_number(std::span<const uint8_t> bytes, size_t& pos);

}  // namespace kelvad::sevenz
