// Format detection by magic bytes and the tar probes; the extension table of is_archive.
#include "engine/detect.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kelvad {
namespace {

using test::TempDir;

TEST(Detect, FormatFromExtension) {
  struct Case {
    std::string_view path;
    std::optional<ArchiveFormat> kind;
  };
  // The expected values require ASCII case to be ignored, a trailing '/' to be allowed, a name
  // that is only the extension to give none, "x.tbz" to give none while "x.tbz2" is Bzip2, and a
  // non-ASCII letter in the extension to give none.
  const Case cases[] = {
      {"x.ZIP", ArchiveFormat::Zip},     {"x.Zip", ArchiveFormat::Zip},    {"x.docx", ArchiveFormat::Zip},
      {"a/b.epub", ArchiveFormat::Zip},  {"x.7z", ArchiveFormat::SevenZ},  {"x.rev", ArchiveFormat::Rar},
      {"x.tar", ArchiveFormat::Tar},     {"x.tar.gz", ArchiveFormat::Gzip}, {"x.tgz", ArchiveFormat::Gzip},
      {"x.tbz2", ArchiveFormat::Bzip2},  {"x.txz", ArchiveFormat::Xz},     {"a.zip/", ArchiveFormat::Zip},
      {"x.tbz", std::nullopt},           {".zip", std::nullopt},           {"x.", std::nullopt},
      {"x", std::nullopt},               {"..", std::nullopt},             {"", std::nullopt},
      {"dir.zip/..", std::nullopt},      {"x.ZİP", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(format_from_extension(c.path), c.kind);
  }
}

TEST(Detect, ByMagicAndTarProbes) {
  TempDir dir;
  struct Case {
    std::string_view name;
    std::string bytes;
    std::optional<ArchiveFormat> kind;  // none: unrecognised
  };
  // 300 bytes of 'x' with "ustar" at offset 257, where a tar header keeps its magic field.
  std::string ustar(300, 'x');
  ustar.replace(257, 5, "ustar");
  // 600 zero bytes that begin with a name and have no magic, so only the header probe can
  // recognise them.
  std::string old_tar(600, '\0');
  old_tar.replace(0, 8, "file.txt");
  std::string long_text(300, 'a');
  std::string short_text = "hello world, a short note";
  // A short printable file must count as Tar, but 300 printable bytes or a line break must not;
  // five bytes of the 7z signature are not enough.
  const Case cases[] = {
      {"zip local header", std::string("PK\x03\x04", 4), ArchiveFormat::Zip},
      {"zip empty archive", std::string("PK\x05\x06", 4) + std::string(18, '\0'), ArchiveFormat::Zip},
      {"zip spanned", std::string("PK\x07\x08", 4), ArchiveFormat::Zip},
      {"7z", std::string("7z\xBC\xAF\x27\x1C\0\x04", 8), ArchiveFormat::SevenZ},
      {"7z needs six bytes", std::string("7z\xBC\xAF\x27", 5), std::nullopt},
      {"rar any version", std::string("Rar!\x1A\x07\x01\x00", 8), ArchiveFormat::Rar},
      {"rar then junk", "Rar!zzzz", ArchiveFormat::Rar},
      {"gzip", std::string("\x1F\x8B\x08\0", 4), ArchiveFormat::Gzip},
      {"bzip2", "BZh91AY&", ArchiveFormat::Bzip2},
      {"xz", std::string("\xFD" "7zXZ\0\0\x04", 8), ArchiveFormat::Xz},
      {"ustar at 257", ustar, ArchiveFormat::Tar},
      {"old tar without magic", old_tar, ArchiveFormat::Tar},
      {"short printable text", short_text, ArchiveFormat::Tar},
      {"long text", long_text, std::nullopt},
      {"line break early", "ab\ncdefgh", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rewrites the same f.bin in one folder.
    std::string path = dir / "f.bin";
    test::write_file(path, c.bytes);
    auto r = detect_format(path);
    if (c.kind) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, *c.kind);
    } else {
      ASSERT_FALSE(r.has_value());
      // Every unrecognised input gives this same text.
      EXPECT_EQ(r.error().text(), "无法识别的压缩格式(支持 ZIP/7Z/RAR/TAR/GZ/BZ2/XZ)");
    }
  }
}

TEST(Detect, ShortAndMissingFiles) {
  TempDir dir;
  // Files of 0, 1 and 3 bytes give the short-file error, not the unrecognised one.
  for (std::string bytes : {std::string(), std::string("P"), std::string("PK\x03", 3)}) {
    test::write_file(dir / "small", bytes);
    auto r = detect_format(dir / "small");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "文件过小或无法读取");
  }
  auto missing = detect_format(dir / "nope.zip");
  ASSERT_FALSE(missing.has_value());
  // Operating-system errors keep their system text and errno: 2 for a missing file, 21 for a
  // folder.
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  auto folder = detect_format(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text(), "Is a directory (os error 21)");
}

TEST(Detect, ProbeTarMagicAndHeaderTest) {
  TempDir dir;
  test::write_file(dir / "short", std::string(100, 'a'));
  auto none = probe_tar_magic(dir / "short");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  test::write_file(dir / "mid", std::string(259, 'b'));
  auto two = probe_tar_magic(dir / "mid");
  ASSERT_TRUE(two.has_value());
  // 259 bytes leave 2 bytes past offset 257, and probe_tar_magic returns those; 100 bytes leave
  // nothing, so the result is empty.
  EXPECT_EQ(two->size(), 2u);

  const unsigned char printable[] = {'a', 0, ' ', '~'};
  const unsigned char tab[] = {'a', '\t'};
  const unsigned char high[] = {0x7F};
  // NUL and ' ' through '~' are accepted, as is an empty span; a tab and 0x7F are refused.
  EXPECT_TRUE(looks_like_tar_header(printable));
  EXPECT_TRUE(looks_like_tar_header({}));
  EXPECT_FALSE(looks_like_tar_header(tab));
  EXPECT_FALSE(looks_like_tar_header(high));
}

TEST(Detect, EngineIsChosenByMagicNotName) {
  TempDir dir;
  // A ZIP archive named .dat is still opened as ZIP; what the ZIP engine says of it is its own.
  test::write_file(dir / "x.dat", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  // The .dat name maps to no format, but the magic bytes still select ZIP.
  EXPECT_FALSE(format_from_extension(dir / "x.dat").has_value());
  auto kind = detect_format(dir / "x.dat");
  ASSERT_TRUE(kind.has_value());
  EXPECT_EQ(*kind, ArchiveFormat::Zip);
  // open_engine passes the operating system's error for a missing path through as it is.
  auto r = open_engine(dir / "nope");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "No such file or directory (os error 2)");
}

TEST(Detect, DisplayNames) {
  EXPECT_EQ(format_display_name(ArchiveFormat::Zip), "ZIP");
  // SevenZ is shown as "7Z".
  EXPECT_EQ(format_display_name(ArchiveFormat::SevenZ), "7Z");
  EXPECT_EQ(format_display_name(ArchiveFormat::Bzip2), "BZIP2");
  EXPECT_EQ(format_display_name(ArchiveFormat::Xz), "XZ");
}

}  // namespace
}  // namespace kelvad
