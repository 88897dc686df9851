// Format detection: magic bytes first, then the two tar probes; the extension table for is_archive.
#include "engine/detect.h"

#include <array>
#include <cstring>

#include "engine/io/file.h"
#include "engine/rar/rar_engine.h"
#include "engine/sevenz/sevenz_engine.h"
#include "engine/tarball/tar_engine.h"
#include "engine/zipfmt/zip_engine.h"

namespace kelvad {

namespace {

constexpr std::string_view kUnrecognised = "无法识别的压缩格式(支持 ZIP/7Z/RAR/TAR/GZ/BZ2/XZ)";

struct ExtensionRow {
  std::string_view ext;
  ArchiveFormat kind;
};
constexpr std::array<ExtensionRow, 17> kExtensions{{
    {"zip", ArchiveFormat::Zip},   {"jar", ArchiveFormat::Zip},   {"apk", ArchiveFormat::Zip},
    {"docx", ArchiveFormat::Zip},  {"xlsx", ArchiveFormat::Zip},  {"pptx", ArchiveFormat::Zip},
    {"epub", ArchiveFormat::Zip},  {"7z", ArchiveFormat::SevenZ}, {"rar", ArchiveFormat::Rar},
    {"rev", ArchiveFormat::Rar},   {"tar", ArchiveFormat::Tar},   {"gz", ArchiveFormat::Gzip},
    {"tgz", ArchiveFormat::Gzip},  {"bz2", ArchiveFormat::Bzip2}, {"tbz2", ArchiveFormat::Bzip2},
    {"xz", ArchiveFormat::Xz},     {"txz", ArchiveFormat::Xz},
}};

struct MagicRow {
  std::string_view magic;
  ArchiveFormat kind;
};
// Tested in this order; the first match wins.
const std::array<MagicRow, 8> kMagics{{
    {std::string_view("PK\x03\x04", 4), ArchiveFormat::Zip},
    {std::string_view("PK\x05\x06", 4), ArchiveFormat::Zip},
    {std::string_view("PK\x07\x08", 4), ArchiveFormat::Zip},
    {std::string_view("7z\xBC\xAF\x27\x1C", 6), ArchiveFormat::SevenZ},
    {std::string_view("Rar!", 4), ArchiveFormat::Rar},
    {std::string_view("\x1F\x8B", 2), ArchiveFormat::Gzip},
    {std::string_view("BZh", 3), ArchiveFormat::Bzip2},
    {std::string_view("\xFD" "7zXZ\x00", 6), ArchiveFormat::Xz},
}};

}  // namespace

std::optional<ArchiveFormat> format_from_extension(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "..") return std::nullopt;
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(last.substr(dot + 1));
  if (ext.empty()) return std::nullopt;
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& row : kExtensions) {
    if (row.ext == ext) return row.kind;
  }
  return std::nullopt;
}

bool looks_like_tar_header(std::span<const unsigned char> bytes) {
  for (size_t i = 0; i < bytes.size() && i < 32; ++i) {
    unsigned char b = bytes[i];
    if (b != 0 && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

Result<std::vector<unsigned char>> probe_tar_magic(const std::string& path) {
  auto file = File::open_read(path);
  if (!file) return fail(file.error());
  if (auto s = file->seek(257); !s) return fail(s.error());
  std::vector<unsigned char> buf(5);
  auto n = read_full(*file, std::as_writable_bytes(std::span(buf)));
  if (!n) return fail(n.error());
  buf.resize(*n);
  return buf;
}

Result<ArchiveFormat> detect_format(const std::string& path) {
  std::array<unsigned char, 8> head{};
  size_t n = 0;
  {
    auto file = File::open_read(path);
    if (!file) return fail(file.error());
    auto got = read_full(*file, std::as_writable_bytes(std::span(head)));
    if (!got) return fail(got.error());
    n = *got;
  }
  if (n < 4) return fail("文件过小或无法读取");
  std::string_view start(reinterpret_cast<const char*>(head.data()), n);
  for (const auto& row : kMagics) {
    if (start.size() >= row.magic.size() && start.substr(0, row.magic.size()) == row.magic) {
      return row.kind;
    }
  }
  auto probe = probe_tar_magic(path);
  if (!probe) return fail(probe.error());
  if (probe->size() == 5 && std::memcmp(probe->data(), "ustar", 5) == 0) return ArchiveFormat::Tar;
  bool all_zero = true;
  for (unsigned char b : *probe) all_zero = all_zero && b == 0;
  if (all_zero && looks_like_tar_header(std::span(head.data(), n))) return ArchiveFormat::Tar;
  return fail(std::string(kUnrecognised));
}

Result<std::unique_ptr<ArchiveEngine>> open_engine(const std::string& path) {
  auto kind = detect_format(path);
  if (!kind) return fail(kind.error());
  switch (*kind) {
    case ArchiveFormat::Zip:
      return open_zip_engine(path);
    case ArchiveFormat::SevenZ:
      return make_7z_engine(path);
    case ArchiveFormat::Rar:
      return make_rar_engine(path);
    case ArchiveFormat::Tar:
    case ArchiveFormat::Gzip:
    case ArchiveFormat::Bzip2:
    case ArchiveFormat::Xz:
      return std::unique_ptr<ArchiveEngine>(std::make_unique<TarEngine>(path, *kind));
  }
  return fail(std::string(kUnrecognised));
}

}  // namespace kelvad
