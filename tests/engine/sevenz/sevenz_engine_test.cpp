// The 7z engine over archives made by 7zz and by hand: methods, names, selection, progress,
// cancel, unsupported methods, damage and hostile headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "engine/detect.h"
#include "engine/sevenz/sevenz_engine.h"
#include "sevenz_fixtures.h"
#include "support/test_support.h"

namespace kelvad {
namespace {

using test::HeaderBuilder;
using test::make_7z;
using test::run;
using test::sh_quote;
using test::TempDir;

// Tests that need archives written by 7zz skip when this is false. The tests that build headers by
// hand run without it.
bool have_7zz() { return test::have_tool("7zz"); }

// Format detection succeeds even for headers that list and extract later refuse with the
// open-stage text, and the damaged and hostile tests depend on that. On failure this records the
// error and returns null, so every caller follows with ASSERT_TRUE.
std::unique_ptr<ArchiveEngine> open_ok(const std::string& path) {
  auto e = open_engine(path);
  EXPECT_TRUE(e) << (e ? "" : e.error().text());
  if (e) {
    // Checking the kind catches detection picking another format for a hand-built file.
    EXPECT_EQ((*e)->kind(), ArchiveFormat::SevenZ);
  }
  return e ? std::move(*e) : nullptr;
}

// Tests name only what they vary. Each call gets a fresh cancel flag unless one is passed in.
Result<ExtractSummary> extract(ArchiveEngine& e, const std::string& dest, std::optional<std::string> pw = {},
                               std::optional<std::vector<std::string>> sel = {}, ProgressCallback progress = {},
                               CancelFlag cancel = make_cancel_flag()) {
  // The destination exists before extraction starts, so tests that must see it never created call
  // e.extract directly.
  run("mkdir -p " + sh_quote(dest));
  ExtractRequest r{dest, std::move(pw), std::move(sel), std::move(progress), std::move(cancel)};
  return e.extract(r);
}

// diff -r exits 0 only when both trees hold the same names and the same bytes.
bool same_tree(const std::string& a, const std::string& b) {
  return run("diff -r " + sh_quote(a) + " " + sh_quote(b) + " >/dev/null") == 0;
}

// Success maps to a marker that no engine text equals, so comparing it with an expected error
// fails visibly and prints what happened.
std::string error_of(const Result<ExtractSummary>& r) { return r ? "(succeeded)" : r.error().text(); }
std::string error_of(const Result<std::vector<ArchiveEntry>>& r) { return r ? "(succeeded)" : r.error().text(); }

struct MethodCase {
  std::string_view name;
  std::string args;  // 7zz switches
};

TEST(SevenZEngine, ExtractsWhat7zzWroteByteForByte) {
  if (!have_7zz()) GTEST_SKIP() << "7zz missing";
  // Every row uses the same source tree with different 7zz switches: coders, filter chains, solid
  // layouts, and plain or encoded headers. Each row must list the same nine names and extract the
  // same bytes.
  const std::vector<MethodCase> cases = {
      {"LZMA2 default (solid, encoded header)", ""},
      {"LZMA2 64 KiB dictionary", "-m0=LZMA2:d=64k"},
      {"LZMA2 16 MiB dictionary, several threads' chunks", "-m0=LZMA2:d=16m -mmt=4"},
      {"LZMA", "-m0=LZMA"},
      {"LZMA with an end marker", "-m0=LZMA:eos"},
      {"copy, plain header", "-m0=Copy -mhc=off"},
      {"non-solid", "-ms=off"},
      {"solid block per two files", "-ms=2f"},
      {"BCJ x86 over LZMA2", "-mf=BCJ"},
      {"BCJ x86 over LZMA", "-m0=BCJ -m1=LZMA"},
      {"BCJ x86 over copy", "-m0=BCJ -m1=Copy"},
      {"PPC", "-mf=PPC"},
      {"ARM", "-mf=ARM"},
      {"ARMT", "-mf=ARMT"},
      {"SPARC", "-mf=SPARC"},
      {"BCJ2", "-mf=BCJ2"},
      {"BCJ2 non-solid", "-mf=BCJ2 -ms=off"},
      {"Delta", "-mf=Delta:4"},
      {"Delta then BCJ over LZMA2", "-m0=Delta:2 -m1=BCJ -m2=LZMA2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // A fresh folder per row keeps one row's archive and output out of the next.
    TempDir t;
    test::make_7z_source(t / "src");
    make_7z(t / "src", c.args + " ../x.7z .");
    auto e = open_ok(t / "x.7z");
    ASSERT_TRUE(e);
    // Listing first shows the header parses before any data is decoded.
    auto listed = e->list();
    ASSERT_TRUE(listed) << listed.error().text();
    std::vector<std::string> names;
    // Folders get a trailing slash, so a file and a folder of one name cannot match each other.
    for (const auto& en : *listed) names.push_back(en.name + (en.is_dir ? "/" : ""));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "empty.bin", "emptydir/", "sub/", "sub/code.bin",
                                                "sub/deeper/", "sub/deeper/repeats.bin", "sub/numbers.txt",
                                                "sub/random.bin"}));
    auto s = extract(*e, t / "out");
    ASSERT_TRUE(s) << s.error().text();
    // Folder entries are never created: only the folders above written files exist.
    run("rmdir " + sh_quote(t / "src/emptydir"));
    EXPECT_TRUE(same_tree(t / "src", t / "out"));
    // Six files are the nine listed names less the three folders. dirs stays 0 because folder
    // entries are not created.
    EXPECT_EQ(s->files, 6u);
    EXPECT_EQ(s->dirs, 0u);
    // Six terms, one per listed file. The total counts decoded file contents, so an empty file
    // adds 0.
    EXPECT_EQ(s->bytes, 6u + 0 + 348894 + 300000 + 100000 + 160000);
  }
}

TEST(SevenZEngine, NamesFollowTheEntryNameRules) {
  if (!have_7zz()) GTEST_SKIP() << "7zz missing";
  TempDir t;
  // The tree mixes a decomposed accent, a character outside the BMP, macOS junk (__MACOSX,
  // .DS_Store, a ._ file) and a symbolic link. -snl stores the link as a link.
  ASSERT_EQ(run("mkdir -p " + sh_quote(t / "src/__MACOSX") + " " + sh_quote(t / "src/sub") + " && cd " +
                sh_quote(t / "src") +
                " && printf d > \"$(printf 'e\\314\\201.txt')\""   // e + U+0301, decomposed
                " && printf s > \"$(printf '\\360\\237\\230\\200.txt')\""  // U+1F600, outside the BMP
                " && printf j > __MACOSX/x && printf j > .DS_Store && printf j > sub/._a && printf k > sub/keep"
                " && ln -s sub/keep link"),
            0);
  make_7z(t / "src", "-snl ../x.7z .");
  auto e = open_ok(t / "x.7z");
  ASSERT_TRUE(e);
  auto listed = e->list();
  ASSERT_TRUE(listed) << listed.error().text();
  std::vector<std::string> names;
  for (const auto& en : *listed) names.push_back(en.name);
  std::sort(names.begin(), names.end());
  // Five names come back. The e with combining accent is listed as the single composed character
  // (C3 A9) and the emoji keeps its four UTF-8 bytes. Every junk entry, the __MACOSX folder
  // included, is left out.
  EXPECT_EQ(names, (std::vector<std::string>{"link", "sub", "sub/keep", "\xC3\xA9.txt", "\xF0\x9F\x98\x80.txt"}));

  std::vector<ExtractProgress> seen;
  // The selection uses the composed name from the listing, not the decomposed form the source file
  // was created with.
  auto s = extract(*e, t / "out", {}, std::vector<std::string>{"\xC3\xA9.txt", "link"},
                   [&](const ExtractProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(test::list_tree(t / "out"), (std::vector<std::string>{"link", "\xC3\xA9.txt"}));
  EXPECT_EQ(test::read_file(t / "out/\xC3\xA9.txt"), "d");
  // A stored link becomes a regular file holding its target.
  EXPECT_EQ(run("test ! -L " + sh_quote(t / "out/link")), 0);
  EXPECT_EQ(test::read_file(t / "out/link"), "sub/keep");
  // One progress report per selected file.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].files_total, 2u);
  // 9 is 1 byte for the accented file ("d") plus 8 for the link, whose stored size is its target
  // text "sub/keep".
  EXPECT_EQ(seen[0].total_bytes, 9u);

  // Junk is neither counted nor written in a whole extraction.
  auto all = extract(*e, t / "all");
  ASSERT_TRUE(all) << all.error().text();
  // The four files are the two Unicode names, sub/keep and link. Junk is neither written nor
  // counted.
  EXPECT_EQ(all->files, 4u);
  EXPECT_FALSE(test::exists(t / "all/__MACOSX")) << "junk folders must not be written";
  EXPECT_FALSE(test::exists(t / "all/sub/._a"));
}

TEST(SevenZEngine, SelectionInsideASolidBlockGetsItsOwnBytesAndProgressCounts) {
  if (!have_7zz()) GTEST_SKIP() << "7zz missing";
  TempDir t;
  ASSERT_EQ(run("mkdir -p " + sh_quote(t / "src") + " && cd " + sh_quote(t / "src") +
                " && seq 1 20000 > a && printf 'bee' > b && seq 5 30000 > c && printf side > ._b"),
            0);
  // With -ms=on all four files share one solid block. Extracting c alone still decodes the block,
  // but must write and count only c.
  make_7z(t / "src", "-ms=on ../x.7z a ._b b c");
  auto e = open_ok(t / "x.7z");
  ASSERT_TRUE(e);
  std::vector<ExtractProgress> seen;
  auto s = extract(*e, t / "out", {}, std::vector<std::string>{"c"}, [&](const ExtractProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(test::list_tree(t / "out"), std::vector<std::string>{"c"});
  EXPECT_EQ(test::read_file(t / "out/c"), test::read_file(t / "src/c"));
  ASSERT_EQ(seen.size(), 1u);
  // The single report names c and counts only the selection: one file and c's size, not the
  // block's.
  EXPECT_EQ(seen[0].current_file, "c");
  EXPECT_EQ(seen[0].files_total, 1u);
  EXPECT_EQ(seen[0].total_bytes, test::read_file(t / "src/c").size());

  seen.clear();
  auto whole = extract(*e, t / "whole", {}, {}, [&](const ExtractProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(test::read_file(t / "whole/b"), "bee");
  EXPECT_EQ(test::read_file(t / "whole/a"), test::read_file(t / "src/a"));
  // There are three reports, not four, because ._b is junk and gets none.
  ASSERT_EQ(seen.size(), 3u);
  // A report comes before its file is written. At the third report two files are done, and
  // processed_bytes is the whole total less c's size.
  EXPECT_EQ(seen[2].files_done, 2u);
  EXPECT_EQ(seen[2].processed_bytes, whole->bytes - test::read_file(t / "src/c").size());
  EXPECT_EQ(seen[2].files_total, 3u);
}

TEST(SevenZEngine, CancelTakesEffectAtTheNextEntry) {
  if (!have_7zz()) GTEST_SKIP() << "7zz missing";
  TempDir t;
  // a is large and b is one byte, so the cancel raised while a is reported has b left to stop.
  ASSERT_EQ(run("mkdir -p " + sh_quote(t / "src") + " && cd " + sh_quote(t / "src") +
                " && seq 1 200000 > a && printf b > b"),
            0);
  make_7z(t / "src", "../x.7z a b");
  auto e = open_ok(t / "x.7z");
  ASSERT_TRUE(e);
  auto cancel = make_cancel_flag();
  // The callback raises the flag at the first report. The file being reported still finishes, and
  // the flag only stops the next entry.
  auto s = extract(*e, t / "out", {}, {}, [&](const ExtractProgress&) { cancel->store(true); }, cancel);
  // A cancelled extraction fails with the bare cancel text, with no stage prefix.
  EXPECT_EQ(error_of(s), "已取消");
  EXPECT_EQ(test::read_file(t / "out/a"), test::read_file(t / "src/a")) << "the file being written completes";
  EXPECT_FALSE(test::exists(t / "out/b"));

  // With no entry after the cancelled file the extraction simply ends.
  auto last = make_cancel_flag();
  // Cancelling during the only selected entry leaves nothing to stop, so this call succeeds.
  auto one = extract(*e, t / "one", {}, std::vector<std::string>{"b"}, [&](const ExtractProgress&) { last->store(true); }, last);
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(test::read_file(t / "one/b"), "b");
}

TEST(SevenZEngine, UnsupportedMethodsAndEncryptionUseTheReadersTexts) {
  if (!have_7zz()) GTEST_SKIP() << "7zz missing";
  struct Case {
    std::string_view name;
    std::string args;
    bool lists;
    std::string text;
  };
  // lists is true where the header parses and only decoding fails. With an encrypted header the
  // header itself sits behind the unsupported coder, so listing fails with the open-stage text.
  const std::vector<Case> cases = {
      {"PPMd", "-m0=PPMd", true, "解压 7Z 失败: UnsupportedCompressionMethod([3, 4, 1])"},
      {"BZip2", "-m0=BZip2", true, "解压 7Z 失败: UnsupportedCompressionMethod(\"BZIP2\")"},
      {"Deflate", "-m0=Deflate", true, "解压 7Z 失败: UnsupportedCompressionMethod(\"DEFLATE\")"},
      {"Deflate64", "-m0=Deflate64", true, "解压 7Z 失败: UnsupportedCompressionMethod(\"DEFLATE64\")"},
      {"IA-64 filter", "-mf=IA64", true, "解压 7Z 失败: UnsupportedCompressionMethod(\"BCJ_IA64\")"},
      {"ARM64 filter", "-mf=ARM64", true, "解压 7Z 失败: UnsupportedCompressionMethod([10])"},
      {"RISC-V filter", "-mf=RISCV", true, "解压 7Z 失败: UnsupportedCompressionMethod([11])"},
      {"byte-swap filter", "-mf=Swap4", true, "解压 7Z 失败: UnsupportedCompressionMethod([2, 3, 4])"},
      {"encrypted data", "-psecret", true, "解压 7Z 失败: UnsupportedCompressionMethod(\"AES256SHA256\")"},
      {"encrypted header", "-psecret -mhe=on", false, "打开 7Z 失败: UnsupportedCompressionMethod(\"AES256SHA256\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempDir t;
    ASSERT_EQ(run("mkdir " + sh_quote(t / "src") + " && seq 1 1000 > " + sh_quote(t / "src/a")), 0);
    make_7z(t / "src", c.args + " ../x.7z a");
    auto e = open_ok(t / "x.7z");
    ASSERT_TRUE(e);
    auto listed = e->list();
    // Only the encrypted-header row expects listing to fail, and only there is the listing text
    // checked.
    EXPECT_EQ(listed.has_value(), c.lists) << error_of(listed);
    if (!c.lists) {
      EXPECT_EQ(error_of(listed), c.text);
    }
    // Each row extracts once without a password and once with the one the archive was made with.
    // Both must give the row's text.
    for (std::optional<std::string> pw : {std::optional<std::string>{}, std::optional<std::string>{"secret"}}) {
      EXPECT_EQ(error_of(extract(*e, t / "out", pw)), c.text) << "the password changes nothing";
    }
  }
}

// A one-block, one-coder archive of `data` under each name, made by hand.
std::string copy_archive(const std::vector<std::string>& names, const std::string& data, uint32_t crc) {
  HeaderBuilder h;
  // Header (0x01) and main streams info (0x04) come first. Pack info (0x06) has offset 0 and one
  // pack stream whose size (0x09) is all of data, then End.
  h.num(0x01).num(0x04);
  h.num(0x06).num(0).num(1).num(0x09).num(data.size()).num(0x00);
  // Unpack info (0x07) has one folder (0x0B) with external byte 0 and one simple coder: flag 0x01
  // means a one-byte id, and id 0x00 is Copy. Its unpack size (0x0C) equals the packed size.
  h.num(0x07).num(0x0B).num(1).byte(0).num(1).byte(0x01).byte(0x00).num(0x0C).num(data.size()).num(0x00);
  // Substreams info (0x08) splits the folder's output into one stream per name (0x0D).
  h.num(0x08).num(0x0D).num(names.size());
  // Sizes (0x09) are written for all streams but the last, which takes the rest. A single name
  // needs none.
  if (names.size() > 1) {
    h.num(0x09);
    for (size_t i = 0; i + 1 < names.size(); ++i) h.num(data.size() / names.size());
  }
  // CRC (0x0A) comes with the all-defined byte set, then one little-endian CRC32 per stream.
  h.num(0x0A).byte(1);
  for (size_t i = 0; i < names.size(); ++i) {
    // For example, "aaabbbcccc" over three names gives part 3: pieces "aaa" and "bbb", then the
    // remainder "cccc". That matches the sizes 3 and 3 written above.
    const size_t part = data.size() / names.size();
    const std::string piece = i + 1 < names.size() ? data.substr(i * part, part) : data.substr(i * part);
    // A nonzero crc replaces every piece's real checksum, which is how a row forces a checksum
    // failure.
    h.le32(crc ? crc : test::crc_of(piece));
  }
  // These two Ends close substreams info and main streams info.
  h.num(0x00).num(0x00);
  // Files info (0x05) holds the count and the names property, then its End. The next End closes
  // the header.
  h.num(0x05).num(names.size()).names(names).num(0x00);
  h.num(0x00);
  return test::seven_z_file(data, h.str());
}

// m.7z of three small files as `7zz a -mhc=off m.7z a.txt b.bin z.txt` writes it, split into
// its packed bytes and its plain header, for rows that patch the header and seal it again.
struct ThreeFiles {
  // header is the plain header before sealing, so rows can patch it and build a new archive around
  // the same packed bytes.
  std::string packed, header;
  size_t names_at;  // where the names property (0x11) begins in the header
};
// -mhc=off keeps the header uncompressed, so its names can be found and edited byte by byte.
ThreeFiles three_small_files(const TempDir& t) {
  EXPECT_EQ(run("mkdir -p " + sh_quote(t / "three") + " && cd " + sh_quote(t / "three") +
                " && printf 'aaa\\n' > a.txt && printf 'bin\\001' > b.bin && printf 'zzz\\n' > z.txt"
                " && 7zz a -bso0 -bsp0 -mhc=off ../m.7z a.txt b.bin z.txt >/dev/null"),
            0);
  auto [packed, header] = test::split_7z(test::read_file(t / "m.7z"));
  // Names are stored as UTF-16LE, so "a.txt" is searched as ten bytes with a zero after each
  // character.
  const size_t first_name = header.find(std::string("a\0.\0t\0x\0t\0", 10));
  // The property id, a one-byte size and the external byte come before the first name.
  EXPECT_TRUE(first_name != std::string::npos && first_name >= 3 && header[first_name - 3] == 0x11);
  // names_at points at the 0x11 id, so an erase or insert there acts on the whole property.
  return {packed, header, first_name - 3};
}

TEST(SevenZEngine, RefusedNamesAndChecksumFailures) {
  struct Case {
    std::string_view name;
    std::vector<std::string> names;
    uint32_t crc;  // 0: the right one
    std::string text;
    std::vector<std::string> written;
  };
  // Each row splits "0123456789" over its names in a Copy archive. written is the destination tree
  // after the call, success or not. The "ok" rows show that entries before a refused one stay
  // written. A leading "./" is dropped before the check, so "./../x" is reported as "../x".
  const std::vector<Case> cases = {
      {"parent component", {"ok", "../x"}, 0, "解压 7Z 失败: Other(\"包内含非法路径(已拦截,防路径穿越): ../x\")", {"ok"}},
      {"current folder, then parent", {"ok", "./../x"}, 0,
       "解压 7Z 失败: Other(\"包内含非法路径(已拦截,防路径穿越): ../x\")", {"ok"}},
      {"current folder as a file", {"ok", "."}, 0, "解压 7Z 失败: Other(\"包内含非法路径(已拦截,防路径穿越): .\")", {"ok"}},
      {"current folder, both separators", {"./a", ".\\b"}, 0, "", {"a", "b"}},
      {"refusal naming the cancel text", {"../已取消"}, 0, "已取消", {}},
      {"absolute name lands below dest", {"/abs/x"}, 0, "", {"abs/", "abs/x"}},
      {"backslashes are separators", {"a\\b.txt"}, 0, "", {"a/", "a/b.txt"}},
      {"bad CRC leaves the file whole", {"f"}, 0x12345678, "解压 7Z 失败: Other(\"ChecksumVerificationFailed\")", {"f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempDir t;
    test::write_file(t / "x.7z", copy_archive(c.names, "0123456789", c.crc));
    auto e = open_ok(t / "x.7z");
    ASSERT_TRUE(e);
    auto s = extract(*e, t / "out");
    // An empty expected text stands for success.
    EXPECT_EQ(s ? "" : s.error().text(), c.text);
    EXPECT_EQ(test::list_tree(t / "out"), c.written);
    // With a forced bad CRC, the failure comes with the file already holding all ten bytes.
    if (c.crc) {
      EXPECT_EQ(test::read_file(t / "out/f"), "0123456789");
    }
  }
}

// Data added from standard input has no stored name; dropping it would lose it without a word.
TEST(SevenZEngine, EntriesWithoutANameAreCalledAfterTheArchive) {
  if (!have_7zz()) GTEST_SKIP() << "7zz missing";
  TempDir t;
  // The piped data is "hello\n", 6 bytes, under an archive entry with no stored name.
  ASSERT_EQ(run("cd " + sh_quote(t.path()) + " && printf 'hello\\n' | 7zz a -si -bso0 -bsp0 stdin.7z >/dev/null"), 0);
  struct Case {
    std::string_view file;
    std::string listed;
    bool as_7zz_lists;  // false where 7zz would list a name that cannot be written
  };
  // The rows show how a name is derived. The last extension is dropped, whatever it is and in
  // either case. Spaces before it are trimmed, so "x .7z" gives "x". Where that leaves nothing, "
  // " or ".", or changes nothing, the file name gets a "~" instead.
  const std::vector<Case> cases = {
      {"data.7z", "data", true},       {"a.tar.7z", "a.tar", true}, {".7z", ".7z~", true},
      {"noext", "noext~", true},       {"data.bin", "data", true},  {"x .7z", "x", true},
      {"\xE4\xB8\xAD.7Z", "\xE4\xB8\xAD", true},
      {" .7z", " .7z~", false},        {"..7z", "..7z~", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file));
    const std::string path = t / ("in/" + std::string(c.file));
    ASSERT_EQ(run("mkdir -p " + sh_quote(t / "in") + " && cp " + sh_quote(t / "stdin.7z") + " " + sh_quote(path)), 0);
    if (c.as_7zz_lists) {
      // -slt prints one "Path = " line per item, the archive itself first, so the second line is
      // the entry's name as 7zz shows it.
      EXPECT_EQ(test::run_output("7zz l -slt " + sh_quote(path) + " | sed -n 's/^Path = //p' | sed -n 2p"), c.listed + "\n");
    }
    auto e = open_ok(path);
    ASSERT_TRUE(e);
    auto listed = e->list();
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, c.listed);
    EXPECT_EQ((*listed)[0].size, 6u);
    // Each row writes to its own folder, numbered by its index in cases.
    const std::string out = t / ("out-" + std::to_string(&c - cases.data()));
    std::vector<std::string> reported;
    // Selecting by the derived name must find the nameless entry, and progress must report that
    // same name.
    auto s = extract(*e, out, {}, std::vector<std::string>{c.listed},
                     [&](const ExtractProgress& p) { reported.push_back(p.current_file); });
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->files, 1u);
    EXPECT_EQ(reported, std::vector<std::string>{c.listed});
    EXPECT_EQ(test::read_file(out + "/" + c.listed), "hello\n");
  }

  // Several nameless entries: the later ones are numbered after the stem, in header order, so
  // that none is written over another; the listing gives the same names, and a selection of
  // one takes that one.
  struct Several {
    std::string_view name;
    std::string file;
    std::vector<std::string> listed;
    std::vector<std::string> contents;
  };
  ThreeFiles three = three_small_files(t);
  std::string no_names = three.header;
  // Erases the names property whole: its id, its one-byte size and the bytes that size counts. The
  // three entries are left without names.
  no_names.erase(three.names_at, 2 + static_cast<unsigned char>(no_names[three.names_at + 1]));
  const std::vector<Several> several = {
      {"7zz's names property deleted", test::seven_z_file(three.packed, no_names), {"m", "m_1", "m_2"},
       {"aaa\n", "bin\001", "zzz\n"}},
      {"a named entry between two nameless ones", copy_archive({"", "b", ""}, "aaabbbcccc", 0), {"two", "b", "two_1"},
       {"aaa", "bbb", "cccc"}},
  };
  for (const auto& c : several) {
    SCOPED_TRACE(std::string(c.name));
    // The archive is named after the first expected name, which is the stem the nameless entries
    // take.
    const std::string stem = c.listed[0];
    test::write_file(t / (stem + ".7z"), c.file);
    auto e = open_ok(t / (stem + ".7z"));
    ASSERT_TRUE(e);
    auto listed = e->list();
    ASSERT_TRUE(listed) << listed.error().text();
    std::vector<std::string> names;
    for (const auto& en : *listed) names.push_back(en.name);
    EXPECT_EQ(names, c.listed);
    auto s = extract(*e, t / (stem + "-out"));
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->files, 3u);
    for (size_t i = 0; i < c.listed.size(); ++i)
      EXPECT_EQ(test::read_file(t / (stem + "-out/" + c.listed[i])), c.contents[i]) << c.listed[i];
    // Selecting the third derived name must write only that entry, so the numbered names resolve
    // the same way in selection as in the listing.
    auto one = extract(*e, t / (stem + "-one"), {}, std::vector<std::string>{c.listed[2]});
    ASSERT_TRUE(one) << one.error().text();
    EXPECT_EQ(test::list_tree(t / (stem + "-one")), std::vector<std::string>{c.listed[2]});
    EXPECT_EQ(test::read_file(t / (stem + "-one/" + c.listed[2])), c.contents[2]);
  }
}

// An anti item marks a file or folder deleted since the archive an update archive was made
// from: it is listed, as 7zz l lists it, and nothing is written or counted for it.
TEST(SevenZEngine, AntiItemsAreListedButNeverWritten) {
  if (!have_7zz()) GTEST_SKIP() << "7zz missing";
  TempDir t;
  // An update archive of what changed since base.7z: b.txt and sub/ are gone (anti items), c.txt is new.
  ASSERT_EQ(run("mkdir -p " + sh_quote(t / "d/sub") + " && cd " + sh_quote(t / "d") +
                " && echo a > a.txt && echo b > b.txt && echo s > sub/s.txt"
                " && 7zz a -bso0 -bsp0 ../base.7z . && rm -r b.txt sub && echo c > c.txt"
                " && 7zz u -bso0 -bsp0 ../base.7z -u- '-up0q3r2x2y2z0w2!../diff.7z' . >/dev/null"),
            0);
  auto e = open_ok(t / "diff.7z");
  ASSERT_TRUE(e);
  auto listed = e->list();
  ASSERT_TRUE(listed) << listed.error().text();
  std::vector<std::string> names;
  for (const auto& entry : *listed) names.push_back(entry.name + (entry.is_dir ? "/" : ""));
  std::sort(names.begin(), names.end());
  // a.txt is absent from the update archive. The deleted b.txt, sub/ and sub/s.txt appear as anti
  // items beside the new c.txt.
  EXPECT_EQ(names, (std::vector<std::string>{"b.txt", "c.txt", "sub/", "sub/s.txt"}));
  std::vector<ExtractProgress> reports;
  auto s = extract(*e, t / "out", {}, {}, [&](const ExtractProgress& p) { reports.push_back(p); });
  ASSERT_TRUE(s) << s.error().text();
  // Only c.txt is written; no folder is made for the anti folder sub/.
  EXPECT_EQ(test::list_tree(t / "out"), (std::vector<std::string>{"c.txt"}));
  EXPECT_EQ(s->files, 1u);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].current_file, "c.txt");
  EXPECT_EQ(reports[0].files_total, 1u);
  // 7zz writes the same.
  ASSERT_EQ(run("7zz x -bso0 -bsp0 -o" + sh_quote(t / "peer") + " " + sh_quote(t / "diff.7z")), 0);
  EXPECT_EQ(test::list_tree(t / "peer"), test::list_tree(t / "out"));
}

TEST(SevenZEngine, ExistingFilesAreReplacedAndEmptyArchivesExtractNothing) {
  TempDir t;
  test::write_file(t / "x.7z", copy_archive({"f"}, "new", 0));
  run("mkdir -p " + sh_quote(t / "out"));
  // The old content is longer than the new, so a write without truncation would leave its tail
  // behind.
  test::write_file(t / "out/f", "a much longer old content");
  auto e = open_ok(t / "x.7z");
  ASSERT_TRUE(e);
  ASSERT_TRUE(extract(*e, t / "out"));
  EXPECT_EQ(test::read_file(t / "out/f"), "new");

  // A header with no entries at all, one of empty streams info with a zero after its End (as
  // another writer leaves it), and a file that ends at its signature header.
  for (const std::string& file :
       {test::seven_z_file("", HeaderBuilder().num(0x01).num(0x00).str()),
        test::seven_z_file("", HeaderBuilder().num(0x01).num(0x04).num(0x08).num(0x00).num(0x00).num(0x00).num(0x00).str()),
        test::seven_z_file("", "").substr(0, 32)}) {
    test::write_file(t / "empty.7z", file);
    auto empty = open_ok(t / "empty.7z");
    ASSERT_TRUE(empty);
    auto listed = empty->list();
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_TRUE(listed->empty());
    int reports = 0;
    auto s = extract(*empty, t / "eout", {}, {}, [&](const ExtractProgress&) { ++reports; });
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->files, 0u);
    EXPECT_EQ(s->bytes, 0u);
    // No entries means no progress report at all, not even one with zero totals.
    EXPECT_EQ(reports, 0);
  }
}

TEST(SevenZEngine, DamagedArchivesFailWithATextAndNeverHang) {
  if (!have_7zz()) GTEST_SKIP() << "7zz missing";
  TempDir t;
  test::make_7z_source(t / "src");
  // Extraction never creates the empty folder, so it is removed from the source before comparing
  // trees.
  run("rmdir " + sh_quote(t / "src/emptydir"));
  // A plain header, an encoded header, BCJ2's four streams and non-solid LZMA each put the damage
  // in different structures.
  for (const std::string args : {"-mhc=off", "", "-mf=BCJ2", "-ms=off -m0=LZMA"}) {
    SCOPED_TRACE(args);
    run("rm -f " + sh_quote(t / "x.7z"));
    make_7z(t / "src", args + " ../x.7z .");
    const std::string good = test::read_file(t / "x.7z");
    std::vector<std::string> damaged;
    // Five truncations, from just past the signature header to one byte short of whole.
    for (size_t cut : {size_t{33}, good.size() / 3, good.size() / 2, good.size() - 40, good.size() - 1})
      damaged.push_back(good.substr(0, cut));
    // Flips in the packed data and in the header; one in the data must be caught by some check.
    for (size_t at : {size_t{40}, size_t{5000}, good.size() / 2, good.size() - 30, good.size() - 8}) {
      std::string d = good;
      d[at] = static_cast<char>(d[at] ^ 0x55);
      damaged.push_back(d);
    }
    // Variants 0 to 4 are the cuts and 5 to 9 the flips, which the check against 5 below depends
    // on.
    for (size_t i = 0; i < damaged.size(); ++i) {
      SCOPED_TRACE("variant " + std::to_string(i));
      test::write_file(t / "d.7z", damaged[i]);
      run("rm -rf " + sh_quote(t / "out"));
      auto e = open_ok(t / "d.7z");
      ASSERT_TRUE(e);
      const auto start = std::chrono::steady_clock::now();
      auto s = extract(*e, t / "out");
      // The bound is far above a normal extraction, so a decoder that runs away on bad input shows
      // up as a failure.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
      if (s) {
        // A flip may only pass where it changes nothing decoded, such as a coder's flush bytes.
        EXPECT_GE(i, 5u) << "a truncated archive cannot extract";
        EXPECT_TRUE(same_tree(t / "src", t / "out"));
      } else {
        const std::string& text = s.error().text();
        // Every failure must start with one of the two stage prefixes.
        EXPECT_TRUE(text.starts_with("打开 7Z 失败: ") || text.starts_with("解压 7Z 失败: ")) << text;
      }
    }
  }
}

TEST(SevenZEngine, HostileHeadersEndInATextQuicklyAndWithoutLargeAllocations) {
  // Each header is built by hand around a few packed bytes; what each breaks is in its name.
  struct Case {
    std::string_view name;
    std::string packed;
    std::string header;
    std::string text;  // of list when it fails there, else of extract
  };
  // Writes main streams info. Pack info gives one size per pack stream. Unpack info has one folder
  // with external byte 0, whose coders and bind pairs the callback writes. Then come the folder's
  // unpack sizes (0x0C) and the Ends of unpack info and of streams info.
  auto streams = [](HeaderBuilder& h, const std::vector<uint64_t>& packs, const std::function<void(HeaderBuilder&)>& folder,
                    uint64_t unpack, const std::vector<uint64_t>& out_sizes) {
    h.num(0x04).num(0x06).num(0).num(packs.size()).num(0x09);
    for (uint64_t p : packs) h.num(p);
    h.num(0x00).num(0x07).num(0x0B).num(1).byte(0);
    folder(h);
    h.num(0x0C);
    for (uint64_t s : out_sizes) h.num(s);
    h.num(0x00).num(0x00);
    (void)unpack;
  };
  // Files info for one file named "f", then the Ends of files info and of the header.
  auto one_file = [](HeaderBuilder& h) { h.num(0x05).num(1).names({"f"}).num(0x00).num(0x00); };
  std::vector<Case> cases;
  {
    HeaderBuilder h;
    h.num(0x01).num(0x05).num(uint64_t{1} << 32).num(0x00).num(0x00);
    cases.push_back({"2^32 files", "", h.str(), "打开 7Z 失败: Unsupported(\"Too many files: 4294967296\")"});
  }
  {
    HeaderBuilder h;
    h.num(0x01);
    // One Copy coder is told to produce 2^63 bytes from five packed bytes, so decoding must stop
    // when the input runs out.
    streams(h, {5}, [](HeaderBuilder& f) { f.num(1).byte(0x01).byte(0x00); }, 0, {uint64_t{1} << 63});
    one_file(h);
    cases.push_back({"2^63 bytes from five", "abcde", h.str(), "解压 7Z 失败: Other(\"Unexpected end of input (COPY)\")"});
  }
  {
    HeaderBuilder h;
    // A folder count of 2^40 right after the Folder id.
    h.num(0x01).num(0x04).num(0x07).num(0x0B).num(uint64_t{1} << 40);
    cases.push_back({"2^40 blocks", "", h.str(), "打开 7Z 失败: Unsupported(\"Too many folders: 1099511627776\")"});
  }
  {
    HeaderBuilder h;
    h.num(0x01);
    // Coder 0 takes two inputs and gives two outputs, coder 1 copies; each feeds the other.
    streams(h, {1}, [](HeaderBuilder& f) {
      // Coder 0 is complex: flag 0x11 means a one-byte id followed by input and output counts,
      // here two of each. Coder 1 is a simple Copy. That makes three outputs, hence three unpack
      // sizes.
      f.num(2).byte(0x11).byte(0x00).num(2).num(2).byte(0x01).byte(0x00);
      // The pairs are (input, output). Input 0 takes output 2, which is coder 1's. Input 2, coder
      // 1's, takes output 1, which is coder 0's. So each coder waits on the other.
      f.num(0).num(2).num(2).num(1);
    }, 0, {1, 1, 1});
    one_file(h);
    cases.push_back({"bind pairs in a loop", "x", h.str(), "打开 7Z 失败: Unsupported(\"Bind pairs form a loop\")"});
  }
  {
    HeaderBuilder h;
    h.num(0x01);
    streams(h, {1}, [](HeaderBuilder& f) {
      // Three simple Copy coders give three inputs and three outputs, so two bind pairs follow.
      f.num(3).byte(0x01).byte(0x00).byte(0x01).byte(0x00).byte(0x01).byte(0x00);
      // Both pairs bind output 0, once to input 1 and once to input 2.
      f.num(1).num(0).num(2).num(0);
    }, 0, {1, 1, 1});
    one_file(h);
    cases.push_back({"one output bound twice: no way out", "x", h.str(), "打开 7Z 失败: Unsupported(\"Bad bind pair\")"});
  }
  {
    HeaderBuilder h;
    h.num(0x01);
    streams(h, {5, 5, 5, 5}, [](HeaderBuilder& f) {
      // Flag 0x14 is a complex coder with a four-byte id, here with four inputs and one output.
      // With no bind pairs, the four inputs need the four pack streams given above.
      f.num(1).byte(0x14).raw("\x03\x03\x01\x1B").num(4).num(1);
      // The pack stream index for each of the four inputs, 0 to 3.
      f.num(0).num(1).num(2).num(3);
    }, 0, {6000000000ull});
    one_file(h);
    cases.push_back({"BCJ2 claiming 6 GB from 20 bytes", "AAAAAAAAAAAAAAAAAAAA", h.str(),
                     "解压 7Z 失败: Other(\"Unexpected end of input (BCJ2)\")"});
  }
  {
    HeaderBuilder h;
    h.num(0x01);
    // Flag 0x23 is a three-byte id with properties. The five property bytes hold dictionary field
    // 0x80000000, which is 2^31 bytes or 2 GiB.
    streams(h, {20}, [](HeaderBuilder& f) { f.num(1).byte(0x23).raw("\x03\x01\x01").num(5).raw(std::string("\x5D\x00\x00\x00\x80", 5)); },
            0, {3ull << 30});
    one_file(h);
    cases.push_back({"LZMA dictionary of 2 GiB for 3 GiB", std::string(20, '\0'), h.str(),
                     "解压 7Z 失败: MaxMemLimited { max_kb: 1572864, actaul_kb: 2097152 }"});
  }
  {
    HeaderBuilder h;
    h.num(0x01);
    // Two LZMA coders of 1 GiB dictionaries each: either fits, both do not.
    const std::string gib("\x03\x01\x01\x05\x5D\x00\x00\x00\x40", 9);
    // One bind pair feeds input 0 from output 1, so both LZMA decoders must exist at once.
    streams(h, {20}, [&](HeaderBuilder& f) { f.num(2).byte(0x23).raw(gib).byte(0x23).raw(gib).num(0).num(1); }, 0,
            {1ull << 30, 1ull << 30});
    one_file(h);
    cases.push_back({"decoders over the budget together", std::string(20, '\0'), h.str(),
                     "解压 7Z 失败: MaxMemLimited { max_kb: 1835008, actaul_kb: 2"});
  }
  {
    HeaderBuilder h;
    h.num(0x01);
    // A pack size of 2^40 bytes, far past the five bytes the file holds.
    streams(h, {uint64_t{1} << 40}, [](HeaderBuilder& f) { f.num(1).byte(0x01).byte(0x00); }, 0, {5});
    one_file(h);
    cases.push_back({"packed stream past the end", "abcde", h.str(), "打开 7Z 失败: Io(\"unexpected end of file\", \"packed streams\")"});
  }
  {
    HeaderBuilder h;
    // The size list is followed by 0x07 where pack info's End belongs; the 7 in the text is that
    // byte.
    h.num(0x01).num(0x04).num(0x06).num(0).num(1).num(0x09).num(1).num(0x07);
    cases.push_back({"pack info without its end", "x", h.str(), "打开 7Z 失败: BadTerminatedPackInfo(7)"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempDir t;
    test::write_file(t / "x.7z", test::seven_z_file(c.packed, c.header));
    auto e = open_ok(t / "x.7z");
    ASSERT_TRUE(e);
    const auto start = std::chrono::steady_clock::now();
    auto listed = e->list();
    std::string text = error_of(listed);
    // Extraction runs only when listing passed, so each text comes from the first stage that
    // fails.
    if (listed) text = error_of(extract(*e, t / "out"));
    // The budget case names liblzma's own figure for the decoders, which only starts with 2.
    EXPECT_TRUE(c.text.ends_with(" 2") ? text.starts_with(c.text) : text == c.text) << text;
    // The 5-second bound covers list and extract together.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

// A header that stops early must never open as an archive with fewer entries: its data would
// be lost without a word.
TEST(SevenZEngine, HeadersCutShortAreRefusedAtOpen) {
  const std::string cut_text = "打开 7Z 失败: Io(\"unexpected end of file\", \"header\")";
  TempDir t;
  // list and extract must give the same text for the same file.
  auto refused = [&](const std::string& file, const std::string& text) {
    test::write_file(t / "x.7z", file);
    auto e = open_ok(t / "x.7z");
    ASSERT_TRUE(e);
    EXPECT_EQ(error_of(e->list()), text);
    // Refused before anything is written: the destination is never made.
    EXPECT_EQ(error_of(e->extract(ExtractRequest{t / "out", {}, {}, {}, make_cancel_flag()})), text);
    EXPECT_FALSE(test::exists(t / "out"));
  };
  struct Case {
    std::string_view name;
    std::string file;
    std::string text;
  };
  const std::string hello = "hello\n";
  // One 6-byte pack stream and a Copy folder with its unpack size, stopped there with no Ends.
  const std::string one_copy_block = HeaderBuilder()
                                         .num(0x01).num(0x04).num(0x06).num(0).num(1).num(0x09).num(6).num(0x00)
                                         .num(0x07).num(0x0B).num(1).byte(0).num(1).byte(0x01).byte(0x00)
                                         .num(0x0C).num(6)
                                         .str();
  const std::vector<Case> cases = {
      {"stops after a coder's unpack size, no end markers", test::seven_z_file(hello, one_copy_block), cut_text},
      {"streams info ended, no files info",
       test::seven_z_file(hello, HeaderBuilder().raw(one_copy_block).num(0x00).num(0x00).num(0x00).str()), cut_text},
      {"no header bytes, but an offset for them", test::seven_z_file(hello, "").substr(0, 32) + hello,
       "打开 7Z 失败: Io(\"unexpected end of file\", \"next header\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    refused(c.file, c.text);
  }

  // Every cut of headers 7zz wrote, sealed again with the right size and CRC, so that only
  // the missing bytes tell.
  if (!have_7zz()) GTEST_SKIP() << "7zz missing";
  ASSERT_EQ(run("mkdir -p " + sh_quote(t / "src/sub") + " " + sh_quote(t / "src/dir") + " && cd " + sh_quote(t / "src") +
                " && printf 'hello\\n' > a.txt && : > empty && seq 1 2000 > sub/n.txt && head -c 3000 /bin/sh > sub/code"),
            0);
  // Three plain-header layouts, and with no switches 7zz's encoded header, so the cuts also fall
  // inside the encoded-header record.
  for (const std::string args : {"-mhc=off", "-mhc=off -ms=off", "-mhc=off -mf=BCJ2 -m0=LZMA", ""}) {
    SCOPED_TRACE(args.empty() ? "encoded header" : args);
    run("rm -f " + sh_quote(t / "made.7z"));
    make_7z(t / "src", args + " ../made.7z .");
    auto [packed, header] = test::split_7z(test::read_file(t / "made.7z"));
    // Every length from 1 byte up to one short of whole.
    for (size_t cut = 1; cut < header.size(); ++cut) {
      SCOPED_TRACE("header cut to " + std::to_string(cut) + " of " + std::to_string(header.size()) + " bytes");
      refused(test::seven_z_file(packed, header.substr(0, cut)), cut_text);
      // Stops at the first failing cut, so one fault is not repeated for every longer cut.
      if (testing::Test::HasFailure()) return;
    }
  }
}

// A damaged property id or size can make an End of what is not one: the header then ends
// early and every record behind it is dropped. Only zero bytes may follow the header's End.
TEST(SevenZEngine, OnlyZerosMayFollowTheHeadersEnd) {
  if (!have_7zz()) GTEST_SKIP() << "7zz missing";
  TempDir t;
  const ThreeFiles three = three_small_files(t);
  const std::string& h = three.header;
  // The header id, main streams id and pack info id, in the order 7zz writes them in a plain
  // header.
  const size_t pack_info = h.find("\x01\x04\x06");
  ASSERT_NE(pack_info, std::string::npos);
  // The header stored as the one block of a copy-coded encoded header, as 7zz stores its
  // compressed one: the decoded header follows the same rule.
  auto encoded = [&](const std::string& header) {
    HeaderBuilder e;
    // The encoded header (0x17) points at one pack stream that starts right after three.packed and
    // holds the header's own bytes.
    e.num(0x17).num(0x06).num(three.packed.size()).num(1).num(0x09).num(header.size()).num(0x00);
    e.num(0x07).num(0x0B).num(1).byte(0).num(1).byte(0x01).byte(0x00).num(0x0C).num(header.size());
    // The CRC is taken over the header, trailing bytes included, so only those bytes differ
    // between rows.
    e.num(0x0A).byte(1).le32(test::crc_of(header)).num(0x00).num(0x00);
    return test::seven_z_file(three.packed + header, e.str());
  };
  struct Case {
    std::string_view name;
    std::string file;
    std::string text;  // empty: the archive reads whole
  };
  const std::vector<Case> cases = {
      {"PackInfo id set to End", test::seven_z_file(three.packed, h.substr(0, pack_info + 2) + '\0' + h.substr(pack_info + 3)),
       "打开 7Z 失败: BadTerminatedheader(1)"},
      {"two zeros before the names",
       test::seven_z_file(three.packed, h.substr(0, three.names_at) + std::string(2, '\0') + h.substr(three.names_at)),
       "打开 7Z 失败: BadTerminatedheader(17)"},
      {"a 0x01 after the End", test::seven_z_file(three.packed, h + '\x01'), "打开 7Z 失败: BadTerminatedheader(1)"},
      {"a zero after the End", test::seven_z_file(three.packed, h + '\0'), ""},
      {"encoded, nothing after the End", encoded(h), ""},
      {"encoded, a 0x01 after the End", encoded(h + '\x01'), "打开 7Z 失败: BadTerminatedheader(1)"},
      {"encoded, zeros after the End", encoded(h + std::string(3, '\0')), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Each row gets its own output folder, numbered by its index, so the existence check sees only
    // this row.
    const std::string out = t / ("out-" + std::to_string(&c - cases.data()));
    test::write_file(t / "x.7z", c.file);
    auto e = open_ok(t / "x.7z");
    ASSERT_TRUE(e);
    auto listed = e->list();
    if (!c.text.empty()) {
      EXPECT_EQ(error_of(listed), c.text);
      EXPECT_EQ(error_of(e->extract(ExtractRequest{out, {}, {}, {}, make_cancel_flag()})), c.text);
      EXPECT_FALSE(test::exists(out)) << "refused before anything is written";
      continue;
    }
    ASSERT_TRUE(listed) << listed.error().text();
    auto s = extract(*e, out);
    ASSERT_TRUE(s) << s.error().text();
    std::vector<std::string> names;
    for (const auto& en : *listed) names.push_back(en.name);
    // Names come back in header order.
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.bin", "z.txt"}));
    // The output is compared with the folder three_small_files made the archive from.
    EXPECT_TRUE(same_tree(t / "three", out));
  }
}

TEST(SevenZEngine, AnLzmaCoderThatCannotBeSetUpIsBlamedOnThePasswordOnlyWhenOneIsGiven) {
  // Properties byte 0xE1 is past the last lc/lp/pb combination.
  HeaderBuilder h;
  h.num(0x01).num(0x04).num(0x06).num(0).num(1).num(0x09).num(4).num(0x00);
  // lc, lp and pb allow 9 × 5 × 5 = 225 combinations, bytes 0 to 224; 0xE1 is 225.
  h.num(0x07).num(0x0B).num(1).byte(0).num(1).byte(0x23).raw("\x03\x01\x01").num(5).raw(std::string("\xE1\x00\x00\x01\x00", 5));
  h.num(0x0C).num(4).num(0x00).num(0x00);
  h.num(0x05).num(1).names({"f"}).num(0x00).num(0x00);
  TempDir t;
  test::write_file(t / "x.7z", test::seven_z_file("abcd", h.str()));
  auto e = open_ok(t / "x.7z");
  ASSERT_TRUE(e);
  // Without a password the setup failure comes back as an I/O error. With one, the same message
  // comes back as a possible bad password.
  EXPECT_EQ(error_of(extract(*e, t / "out")), "解压 7Z 失败: Io(\"Unsupported options (LZMA:8)\", \"\")");
  EXPECT_EQ(error_of(extract(*e, t / "out", "pw")), "解压 7Z 失败: MaybeBadPassword(\"Unsupported options (LZMA:8)\")");
}

TEST(SevenZEngine, OpenFailuresCarryTheSystemErrorAndPath) {
  TempDir t;
  // The engine is made without detection. The missing file shows up only when list opens it, with
  // the system's error text and the path.
  auto e = make_7z_engine(t / "missing.7z");
  EXPECT_EQ(error_of(e->list()),
            "打开 7Z 失败: Io(\"No such file or directory (os error 2)\", \"" + (t / "missing.7z") + "\")");
}

}  // namespace
}  // namespace kelvad
