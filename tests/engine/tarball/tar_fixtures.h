// Shared helpers of the TAR-family tests: running the engine on fixtures made by the real tools.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "engine/tarball/tar_engine.h"
#include "support/test_support.h"

namespace kelvad::test {

// Runs a fixture command in `cwd`, failing the test when the tool fails.
inline void make_tar_fixture(const std::string& cwd, const std::string& command) {
  ASSERT_EQ(run("cd " + sh_quote(cwd) + " && (" + command + ") >/dev/null 2>&1"), 0) << command;
}

inline ArchiveFormat kind_of(const std::string& compress) {
  if (compress == "gzip") return ArchiveFormat::Gzip;
  if (compress == "bzip2") return ArchiveFormat::Bzip2;
  if (compress == "xz") return ArchiveFormat::Xz;
  return ArchiveFormat::Tar;
}

struct Extracted {
  Result<ExtractSummary> summary;
  std::vector<ExtractProgress> reports;
};

inline Extracted extract_all(const std::string& archive, ArchiveFormat kind, const std::string& dest,
                             std::optional<std::vector<std::string>> selection = std::nullopt,
                             CancelFlag cancel = make_cancel_flag()) {
  TarEngine engine(archive, kind);
  Extracted out{fail("not run"), {}};
  ExtractRequest req{dest, std::nullopt, std::move(selection),
                     [&](const ExtractProgress& p) { out.reports.push_back(p); }, std::move(cancel)};
  out.summary = engine.extract(req);
  return out;
}

inline std::string error_of(const Result<ExtractSummary>& r) { return r ? std::string() : r.error().text(); }

// Hand-made tar blocks. The magic tells the form: POSIX ustar/pax, GNU, or none for an old tar.
inline constexpr std::string_view kPosixMagic{"ustar\0" "00", 8};
inline constexpr std::string_view kGnuMagic{"ustar  \0", 8};
inline constexpr std::string_view kOldMagic{};

// A size or time field of 12 bytes: eleven octal digits and a NUL.
inline std::string octal12(uint64_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%011llo", static_cast<unsigned long long>(v));
  return std::string(buf, 11) + '\0';
}

// The header block `b` with `bytes` put at offset `at` and its checksum made again.
inline std::string patch_header(std::string b, size_t at, std::string_view bytes) {
  b.replace(at, bytes.size(), bytes);
  b.replace(148, 8, 8, ' ');
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  char chk[8];
  std::snprintf(chk, sizeof chk, "%06o", sum);
  b.replace(148, 7, std::string(chk, 6) + '\0');
  return b;
}

// One header block with its checksum; `size` is the raw 12-byte field.
inline std::string tar_header(std::string_view name, char type, const std::string& size,
                              std::string_view magic = kPosixMagic, std::string_view link = {}) {
  std::string b(512, '\0');
  b.replace(0, name.size(), name);
  b.replace(100, 8, std::string("0000644\0", 8));
  b.replace(124, 12, size);
  b.replace(136, 12, octal12(1600000000));
  b[156] = type;
  b.replace(157, link.size(), link);
  b.replace(257, magic.size(), magic);
  return patch_header(std::move(b), 0, {});
}
inline std::string tar_header(std::string_view name, char type, uint64_t size, std::string_view magic = kPosixMagic,
                              std::string_view link = {}) {
  return tar_header(name, type, octal12(size), magic, link);
}

// Member data padded to the block boundary.
inline std::string tar_data(std::string body) {
  body.resize((body.size() + 511) / 512 * 512, '\0');
  return body;
}

inline const std::string kTarEnd(1024, '\0');

}  // namespace kelvad::test
