// The ZIP engine over archives made by real tools: round trips, passwords, names, progress, cancel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "engine/detect.h"
#include "engine/names.h"
#include "engine/zipfmt/zip_engine.h"
#include "support/test_support.h"
#include "zip_fixtures.h"

namespace kelvad {
namespace {

using test::make_fixture;
using test::run;
using test::sh_quote;
using test::TempDir;

// Returns nullptr on failure after recording a non-fatal failure with the error text. Callers
// still ASSERT_TRUE the pointer before use.
std::unique_ptr<ArchiveEngine> open_ok(const std::string& path) {
  auto e = open_zip_engine(path);
  EXPECT_TRUE(e) << (e ? "" : e.error().text());
  return e ? std::move(*e) : nullptr;
}

// Creates the destination with mkdir -p first, since a request's destination is expected to exist.
// The fields are passed in ExtractRequest's declared order: destination, password, selection,
// progress and cancel flag. Each call gets a fresh, unset cancel flag unless one is passed.
Result<ExtractSummary> extract(ArchiveEngine& e, const std::string& dest, std::optional<std::string> pw = {},
                               std::optional<std::vector<std::string>> sel = {},
                               ProgressCallback progress = {}, CancelFlag cancel = make_cancel_flag()) {
  test::run("mkdir -p " + sh_quote(dest));
  ExtractRequest r{dest, std::move(pw), std::move(sel), std::move(progress), std::move(cancel)};
  return e.extract(r);
}

// The files of a tree, compared by content: `diff -r` exits 0 when they are identical.
bool same_tree(const std::string& a, const std::string& b) {
  // The paths are shell-quoted because temporary folders can hold characters the shell would
  // split.
  return run("diff -r " + sh_quote(a) + " " + sh_quote(b) + " >/dev/null") == 0;
}

struct RoundTrip {
  std::string_view name;
  std::string_view tool;
  // The tool writes into the parent of the source folder, so the archive does not end up listing
  // itself.
  std::string command;  // run inside the source folder; writes ../x.zip
  std::optional<std::string> password;
};

TEST(ZipEngine, ExtractsWhatEachToolWroteByteForByte) {
  const std::vector<RoundTrip> cases = {
      {"zip deflate", "zip", "zip -qr ../x.zip .", {}},
      {"zip stored", "zip", "zip -qr -0 ../x.zip .", {}},
      {"zip ZipCrypto", "zip", "zip -qr -e -P 'pä55' ../x.zip .", "pä55"},
      {"7zz Deflate", "7zz", "7zz a -tzip ../x.zip .", {}},
      {"7zz Deflate64", "7zz", "7zz a -tzip -mm=Deflate64 ../x.zip .", {}},
      {"7zz BZip2", "7zz", "7zz a -tzip -mm=BZip2 ../x.zip .", {}},
      {"7zz AES128", "7zz", "7zz a -tzip -mem=AES128 -psecret ../x.zip .", "secret"},
      {"7zz AES192", "7zz", "7zz a -tzip -mem=AES192 -psecret ../x.zip .", "secret"},
      {"7zz AES256", "7zz", "7zz a -tzip -mem=AES256 -psecret -mm=BZip2 ../x.zip .", "secret"},
      {"7zz ZipCrypto", "7zz", "7zz a -tzip -mem=ZipCrypto -psecret ../x.zip .", "secret"},
      // Lowered limits make python write ZIP64 extras in both headers and the ZIP64 end records.
      {"python ZIP64", "python3",
       "python3 -c \"import zipfile,os\nzipfile.ZIP64_LIMIT=4\nzipfile.ZIP_FILECOUNT_LIMIT=1\n"
       "with zipfile.ZipFile('../x.zip','w',zipfile.ZIP_DEFLATED) as z:\n"
       " for d,_,fs in os.walk('.'):\n  for f in fs:\n   p=os.path.join(d,f)[2:]\n"
       "   with open(p,'rb') as s, z.open(p,'w',force_zip64=True) as o: o.write(s.read())\"",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // GTEST_SKIP returns from the whole test, so cases after a missing tool are not run either.
    if (!test::have_tool(std::string(c.tool))) GTEST_SKIP() << c.tool << " missing";
    TempDir t;
    test::make_zip_source(t / "src");
    make_fixture(t / "src", c.command);
    auto e = open_ok(t / "x.zip");
    ASSERT_TRUE(e);
    auto s = extract(*e, t / "out", c.password);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_TRUE(same_tree(t / "src", t / "out"));
    EXPECT_EQ(s->files, 5u);
    // The five source files total 6 + 0 + 348894 + 100000 + 160000 = 608,900 bytes, and files
    // counts all five, including the empty one.
    EXPECT_EQ(s->bytes, 6u + 0 + 348894 + 100000 + 160000);
    EXPECT_EQ(s->output_dir, t / "out");
  }
}

TEST(ZipEngine, DataDescriptorEntriesIncludingZipCryptoTimeCheck) {
  // Entries written from a pipe carry data descriptors; ZipCrypto then checks the time byte.
  TempDir t;
  // zip names an entry read from stdin "-", which is why the outputs are read from "<name>.out/-".
  make_fixture(t.path(), "seq 1 5000 | zip -q plain.zip - && seq 1 5000 | zip -q -e -P pw crypt.zip -");
  for (const char* name : {"plain.zip", "crypt.zip"}) {
    SCOPED_TRACE(name);
    auto e = open_ok(t / name);
    ASSERT_TRUE(e);
    // The password "pw" is passed for both archives. For plain.zip it must simply be ignored.
    auto s = extract(*e, t / (std::string(name) + ".out"), "pw");
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(test::read_file(t / (std::string(name) + ".out/-")), test::run_output("seq 1 5000"));
  }
}

TEST(ZipEngine, PasswordRules) {
  // a.txt plain first, then b.txt encrypted: `zip x.zip a.txt; zip -e -P right x.zip b.txt`.
  TempDir t;
  // Two separate zip runs leave a.txt unencrypted and add b.txt encrypted after it.
  make_fixture(t.path(), "printf A > a.txt && printf B > b.txt && zip -q x.zip a.txt && zip -q -e -P right x.zip b.txt");
  auto e = open_ok(t / "x.zip");
  ASSERT_TRUE(e);
  // The listing must succeed before any password is given.
  ASSERT_TRUE(e->list()) << "listing needs no password";

  struct Case {
    std::string_view name;
    std::optional<std::string> password;
    std::optional<std::vector<std::string>> selection;
  };
  const Case refused[] = {
      {"no password", {}, {}},
      {"wrong password", "wrong", {}},
      {"the encrypted entry is not even selected", "wrong", std::vector<std::string>{"a.txt"}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.name));
    TempDir out;
    auto s = extract(*e, out.path(), c.password, c.selection);
    ASSERT_FALSE(s);
    // Also when the wrong password passes ZipCrypto's one-byte check and fails on the data.
    EXPECT_EQ(s.error().kind(), ErrorKind::WrongPassword);
    EXPECT_EQ(s.error().text(), "该压缩包已加密,需要正确密码");
    // The refusal comes at b.txt, after a.txt is already on disk in every refused case.
    EXPECT_EQ(test::read_file(out / "a.txt"), "A") << "entries before the encrypted one are written";
  }
  TempDir out;
  auto s = extract(*e, out.path(), "right");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(test::read_file(out / "b.txt"), "B");
}

TEST(ZipEngine, WrongZipCryptoPasswordPassingTheCheckByteIsAWrongPassword) {
  // a.txt plain, then n encrypted; python's zipfile finds a wrong password that passes the
  // one-byte check (it then fails on the data instead of saying "Bad password").
  TempDir t;
  make_fixture(t.path(), "printf A > a.txt && seq 1 20000 > n && zip -q x.zip a.txt && zip -q -e -P right x.zip n");
  // The Python loop tries wrong0, wrong1, … and skips each candidate whose error says "Bad
  // password", meaning it failed the header check. It prints the first one that passes.
  // ZipCrypto's check is one byte, so a match usually turns up within a few hundred tries.
  const std::string found = test::run_output("cd " + sh_quote(t.path()) + R"( && python3 - <<'PY'
import zipfile
z = zipfile.ZipFile('x.zip')
for i in range(100000):
    try:
        z.read('n', pwd=b'wrong%d' % i)
    except RuntimeError as e:
        if 'Bad password' in str(e):
            continue
    except Exception:
        pass
    print('wrong%d' % i, end='')
    break
PY)");
  // An empty result would mean no candidate in 100,000 passed the check byte.
  ASSERT_FALSE(found.empty());
  auto e = open_ok(t / "x.zip");
  ASSERT_TRUE(e);
  TempDir out;
  auto s = extract(*e, out.path(), found);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::WrongPassword) << s.error().text();
  EXPECT_EQ(s.error().text(), "该压缩包已加密,需要正确密码");
  // The candidate passes the one-byte check, so data is decoded and written before the CRC fails,
  // and that file must then be removed.
  EXPECT_FALSE(test::exists(out / "n")) << "the garbage written for the entry is removed";
  EXPECT_EQ(test::read_file(out / "a.txt"), "A") << "the entry before it stays";
}

TEST(ZipEngine, AesWrongPasswordIsItsOwnKind) {
  if (!test::have_tool("7zz")) GTEST_SKIP();
  TempDir t;
  make_fixture(t.path(), "printf data > f && 7zz a -tzip -mem=AES256 -pgood x.zip f");
  auto e = open_ok(t / "x.zip");
  ASSERT_TRUE(e);
  // Both a missing and a bad password give the same kind and text, and leave no file for f.
  for (std::optional<std::string> pw : {std::optional<std::string>{}, std::optional<std::string>{"bad"}}) {
    TempDir out;
    auto s = extract(*e, out.path(), pw);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), ErrorKind::WrongPassword);
    EXPECT_EQ(s.error().text(), "该压缩包已加密,需要正确密码");
    EXPECT_FALSE(test::exists(out / "f"));
  }
}

TEST(ZipEngine, AeOneEntriesAreCheckedByTheirCrcToo) {
  // 7zz writes AE-2 only; the AE-1 fixture is its archive with the vendor version set to 1 and
  // the central CRC set to `crc_delta` plus the real CRC of the data.
  if (!test::have_tool("7zz")) GTEST_SKIP();
  // delta 0 keeps the true CRC, so the AE-1 entry must extract. delta 1 must be caught by the CRC
  // check.
  for (int crc_delta : {0, 1}) {
    SCOPED_TRACE(crc_delta);
    TempDir t;
    make_fixture(t.path(), "seq 1 3000 > f && 7zz a -tzip -mem=AES256 -pk x.zip f");
    ASSERT_EQ(run("cd " + sh_quote(t.path()) + " && python3 -c \"import zlib,struct\n"
                  "d=bytearray(open('x.zip','rb').read())\n"
                  "d=d.replace(b'\\x01\\x99\\x07\\x00\\x02\\x00', b'\\x01\\x99\\x07\\x00\\x01\\x00')\n"
                  "c=d.find(b'PK\\x01\\x02')\n"
                  "d[c+16:c+20]=struct.pack('<I',(zlib.crc32(open('f','rb').read())+" + std::to_string(crc_delta) +
                  ")&0xffffffff)\n"
                  "open('x.zip','wb').write(d)\""),
              0);
    auto e = open_ok(t / "x.zip");
    ASSERT_TRUE(e);
    auto s = extract(*e, t / "out", "k");
    if (crc_delta == 0) {
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_EQ(test::read_file(t / "out/f"), test::read_file(t / "f"));
    } else {
      ASSERT_FALSE(s);
      // The failure text comes from the CRC check, not from a password or authentication error.
      EXPECT_EQ(s.error().text(), "Invalid checksum");
    }
  }
}

TEST(ZipEngine, LargeEntryFailingLateKeepsWhatWasDecodedInOrder) {
  // s spans many copy chunks, which are written while the next ones decode. Damaged late (its
  // central CRC off by one, or its deflate data cut at 90%), the extraction fails and out/s
  // holds, in order, every byte decoded before the failure: all of them for the CRC.
  struct Case {
    std::string_view name;
    std::string patch;  // python, with d the archive's bytes and c the central header of s
    std::string error;
    bool whole;
  };
  const Case cases[] = {
      {"central CRC off by one", "d[c+16:c+20]=struct.pack('<I',(zlib.crc32(open('s','rb').read())+1)&0xffffffff)",
       "Invalid checksum", true},
      {"deflate data cut short", "d[c+20:c+24]=struct.pack('<I',struct.unpack('<I',d[c+20:c+24])[0]*9//10)",
       "incomplete deflate stream", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name));
    TempDir t;
    // seq 1 600000 writes about 4.09 MB (4,088,895 bytes), so s spans many chunks. a is stored
    // first, so the last central header is s's.
    make_fixture(t.path(), "printf A > a && seq 1 600000 > s && zip -q x.zip a s");
    ASSERT_EQ(run("cd " + sh_quote(t.path()) + " && python3 -c \"import zlib,struct\n"
                  "d=bytearray(open('x.zip','rb').read())\n"
                  "c=d.rfind(b'PK\\x01\\x02')\n" +
                  k.patch + "\nopen('x.zip','wb').write(d)\""),
              0);
    auto e = open_ok(t / "x.zip");
    ASSERT_TRUE(e);
    auto s = extract(*e, t / "out");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), k.error);
    const std::string want = test::read_file(t / "s"), got = test::read_file(t / "out/s");
    if (k.whole) {
      EXPECT_EQ(got.size(), want.size());
    } else {
      // Cut at 90% of the compressed length, the decoded output must still exceed 1 MB. That shows
      // the earlier chunks reached disk before the failure.
      EXPECT_GT(got.size(), 1000000u) << "the chunks before the damage are on disk";
    }
    // starts_with checks that the bytes on disk are a prefix of the true data, with no chunk out
    // of order or missing in the middle.
    EXPECT_TRUE(want.starts_with(got)) << "what is on disk is the data's beginning, in order";
    EXPECT_EQ(test::read_file(t / "out/a"), "A");
  }
}

// Python's zipfile writes exactly the names given; the GBK name is patched in as raw bytes
// without the UTF-8 flag.
void make_names_fixture(const std::string& path) {
  // The list holds three junk-style names, __MACOSX/…, .DS_Store and a ._ file, and two entries
  // named "dup" with different data. ZZZZ is a four-byte placeholder that is replaced by raw bytes
  // after writing.
  ASSERT_EQ(run("python3 - " + sh_quote(path) + R"( <<'PY'
import sys, zipfile
p = sys.argv[1]
with zipfile.ZipFile(p, 'w') as z:
    z.writestr('top/', b'')
    z.writestr('top/a\\b.txt', b'backslash')
    z.writestr('top/ZZZZ.txt', b'gbk')
    z.writestr('top/e\u0301.txt', b'nfd')
    z.writestr('top/empty', b'')
    z.writestr('__MACOSX/top/._a', b'side')
    z.writestr('top/.DS_Store', b'side')
    z.writestr('other/._x', b'side')
    z.writestr('dup', b'first')
    z.writestr('dup', b'second')
data = open(p, 'rb').read().replace(b'ZZZZ', b'\xd6\xd0\xce\xc4')
open(p, 'wb').write(data)
PY)"),
            0);
}

TEST(ZipEngine, NamesJunkAndListing) {
  TempDir t;
  make_names_fixture(t / "x.zip");
  auto e = open_ok(t / "x.zip");
  ASSERT_TRUE(e);
  auto l = e->list();
  ASSERT_TRUE(l) << l.error().text();
  std::vector<std::string> names;
  for (const auto& en : *l) names.push_back(en.name);
  // Listing drops the three junk entries but keeps both "dup" entries. The decomposed e plus
  // combining accent comes out as precomposed é.
  EXPECT_EQ(names, (std::vector<std::string>{"top/", "top/a\\b.txt", "top/中文.txt", "top/\u00e9.txt", "top/empty",
                                             "dup", "dup"}));
  EXPECT_TRUE((*l)[0].is_dir);
  EXPECT_FALSE((*l)[1].is_dir);
  EXPECT_EQ((*l)[1].size, 9u);
  EXPECT_EQ((*l)[1].compressed_size, 9u);

  std::vector<ExtractProgress> reports;
  auto s = extract(*e, t / "out", {}, {}, [&](const ExtractProgress& p) { reports.push_back(p); });
  ASSERT_TRUE(s) << s.error().text();
  // Unlike the compressor, extraction keeps the backslash as a character of the file name,
  // "top/a\b.txt", and makes no folder "a".
  EXPECT_EQ(test::list_tree(t / "out"),
            (std::vector<std::string>{"dup", "top/", "top/a\\b.txt", "top/empty", "top/\u00e9.txt", "top/中文.txt"}));
  EXPECT_EQ(test::read_file(t / "out/dup"), "second") << "the later duplicate overwrites the earlier";
  EXPECT_EQ(s->files, 6u);
  EXPECT_EQ(s->dirs, 1u);
  // The six files total 9 + 3 + 3 + 0 + 5 + 6 = 26 bytes, the same 26 the first report gives as
  // total_bytes.
  EXPECT_EQ(s->bytes, 9u + 3 + 3 + 0 + 5 + 6);
  ASSERT_EQ(reports.size(), 6u) << "one report per file, none for the folder";
  EXPECT_EQ(reports[0].current_file, "top/a\\b.txt");
  EXPECT_EQ(reports[0].files_total, 6u);
  EXPECT_EQ(reports[0].total_bytes, 26u);
  EXPECT_EQ(reports[3].current_file, "top/empty");
  // top/empty is the fourth file, so 3 files precede it. Their sizes, 9 + 3 + 3, give
  // processed_bytes 15.
  EXPECT_EQ(reports[3].files_done, 3u);
  EXPECT_EQ(reports[3].processed_bytes, 15u);
}

TEST(ZipEngine, LegacyNameEndingInByte5CIsAFileNotAFolder) {
  // In GBK 籠 誠 淺 謀 end in the byte 0x5C ('\'); python writes ASCII stand-ins that are then
  // patched to the raw GBK bytes (no UTF-8 flag). 誠誠/ is a real folder.
  TempDir t;
  ASSERT_EQ(run("python3 - " + sh_quote(t / "x.zip") + R"( <<'PY'
import sys, zipfile
p = sys.argv[1]
names = ['籠', '誠', '淺', '謀']
with zipfile.ZipFile(p, 'w') as z:
    for i, n in enumerate(names):
        z.writestr('Q%d' % i, ('data %d' % i).encode())
    z.writestr('Q9Q9/', b'')
d = open(p, 'rb').read()
for i, n in enumerate(names):
    d = d.replace(b'Q%d' % i, n.encode('gbk'))
d = d.replace(b'Q9Q9/', '誠誠/'.encode('gbk'))
open(p, 'wb').write(d)
PY)"),
            0);
  auto e = open_ok(t / "x.zip");
  ASSERT_TRUE(e);
  auto l = e->list();
  ASSERT_TRUE(l) << l.error().text();
  // Four file entries plus the folder entry that the Q9Q9/ placeholder became.
  ASSERT_EQ(l->size(), 5u);
  const char* names[] = {"籠", "誠", "淺", "謀"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*l)[i].name, names[i]);
    EXPECT_FALSE((*l)[i].is_dir) << names[i];
  }
  EXPECT_TRUE((*l)[4].is_dir);
  uint32_t files_total = 0;
  auto s = extract(*e, t / "out", {}, {}, [&](const ExtractProgress& p) { files_total = p.files_total; });
  ASSERT_TRUE(s) << s.error().text();
  // files_total counts only the four file entries, not the folder.
  EXPECT_EQ(files_total, 4u);
  EXPECT_EQ(s->files, 4u);
  EXPECT_EQ(s->dirs, 1u);
  // Each content is "data N", 6 bytes, and four of them make 24.
  EXPECT_EQ(s->bytes, 24u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(test::read_file(t / ("out/" + std::string(names[i]))), "data " + std::to_string(i));
}

// Entries named in code page 437 (no UTF-8 flag) beside an Info-ZIP Unicode Path field
// (0x7075: version, CRC-32 of the stored name, UTF-8 text), written by python's zipfile with the
// field given as the entry's extra data, then, where a case needs it, spoilt in one header.
// Each line: stored name, field text, then how the field is spoilt.
void make_unicode_path_fixture(const std::string& path, const std::string& entries) {
  // Cp437 overrides zipfile's name encoding so the stored bytes are code page 437 with no UTF-8
  // flag. After writing, the script finds each field's first copy as the local one and the next as
  // the central one, and hides one of them by changing its id. The .names file keeps the raw
  // stored names, one per line, so the test can decode them itself.
  ASSERT_EQ(run("python3 - " + sh_quote(path) + " <<'PY'\n" + R"(import struct, sys, zipfile, zlib
class Cp437(zipfile.ZipInfo):
    def _encodeFilenameFlags(self):
        return self.filename.encode('cp437'), self.flag_bits
entries = [)" + entries + R"(]
p = sys.argv[1]
fields = []
with zipfile.ZipFile(p, 'w') as z:
    for stored, text, how in entries:
        utf8 = how == 'utf8 flag'
        raw = stored.encode('utf-8' if utf8 else 'cp437')
        body = b'\xffabc' if how == 'bad utf8' else text.encode('utf-8')
        crc = zlib.crc32(raw) ^ (1 if how == 'bad crc' else 0)
        data = struct.pack('<BI', 2 if how == 'version 2' else 1, crc) + body
        field = struct.pack('<HH', 0x7075, len(data)) + data
        info = (zipfile.ZipInfo if utf8 else Cp437)(stored, (2020, 1, 1, 0, 0, 0))
        # An unknown field of 65,000 bytes first puts the field more than 64 KiB past the start
        # of a long name.
        info.extra = (struct.pack('<HH', 0x6666, 65000) + bytes(65000) if how == 'far' else b'') + field
        z.writestr(info, b'' if stored.endswith('/') else text.encode('utf-8'))
        fields.append((field, how))
d = bytearray(open(p, 'rb').read())
for field, how in fields:
    local = d.find(field)
    central = d.find(field, local + 1)
    # An unknown id in place of 0x7075 hides that copy.
    if how == 'local only': d[central:central + 2] = b'\x76\x70'
    if how == 'central only': d[local:local + 2] = b'\x76\x70'
open(p, 'wb').write(bytes(d))
open(p + '.names', 'wb').write(b'\n'.join(i.filename.encode('cp437' if isinstance(i, Cp437) else 'utf-8') for i in z.infolist()))
)" + "PY"),
            0);
}

TEST(ZipEngine, UnicodePathFieldNamesTheEntryWhenItMatchesTheStoredName) {
  struct Case {
    std::string_view name;
    std::string stored;  // in code page 437 unless the case sets the UTF-8 flag
    std::string field;
    std::string how;
    // The field text is also written as the entry's data, which the extraction check below relies
    // on.
    std::string want;  // empty: the stored bytes stand, decoded as without the field
  };
  const Case cases[] = {
      {"in both headers", "Ölfässer.txt", "Ölfässer.txt", "", "Ölfässer.txt"},
      {"in the central directory only", "Müll.txt", "Müll.txt", "central only", "Müll.txt"},
      {"a stored ASCII stand-in", "_lf_sser.txt", "Ölfässer2.txt", "", "Ölfässer2.txt"},
      {"decomposed text comes out NFC", "e.txt", "e\u0301.txt", "", "\u00e9.txt"},
      {"a folder", "Größe/", "Größe/", "", "Größe/"},
      {"a file in it", "Größe/ä.txt", "Größe/ä.txt", "", "Größe/ä.txt"},
      {"after a large field beside a long name", "Ä" + std::string(600, 'x'), "Kurz.txt", "far", "Kurz.txt"},
      // Peers read the listing's names from the central directory alone.
      {"in the local header only", "Bär.txt", "Bär.txt", "local only", ""},
      {"its CRC is not the stored name's", "Käse.txt", "Anders.txt", "bad crc", ""},
      {"a version other than 1", "Öl.txt", "Öl.txt", "version 2", ""},
      {"its text is not UTF-8", "Tür.txt", "", "bad utf8", ""},
      {"its text is empty", "Söhne.txt", "", "", ""},
      {"the stored name is flagged UTF-8", "ü.txt", "Anders2.txt", "utf8 flag", ""},
  };
  std::string entries;
  // Each case becomes a Python tuple line, so no stored name or field text may contain a single
  // quote.
  for (const auto& c : cases) entries += "('" + c.stored + "', '" + c.field + "', '" + c.how + "'),\n";
  TempDir t;
  make_unicode_path_fixture(t / "x.zip", entries);
  auto e = open_ok(t / "x.zip");
  ASSERT_TRUE(e);
  auto l = e->list();
  ASSERT_TRUE(l) << l.error().text();
  ASSERT_EQ(l->size(), std::size(cases));
  const std::string raw = test::read_file(t / "x.zip.names");
  for (size_t i = 0, at = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.name));
    // For the last name find returns npos, and min clamps the end to raw.size().
    const size_t end = std::min(raw.find('\n', at), raw.size());
    // decode_zip_name gives the name the entry would have without any field, the expected result
    // whenever want is empty.
    const std::string stored = decode_zip_name(
        std::span(reinterpret_cast<const unsigned char*>(raw.data()) + at, end - at));
    at = end + 1;
    EXPECT_EQ((*l)[i].name, c.want.empty() ? stored : c.want);
    // The folder flag follows the stored name's trailing slash.
    EXPECT_EQ((*l)[i].is_dir, c.stored.ends_with('/'));
  }
  EXPECT_NE((*l)[0].name, "檒f剆ser.txt") << "the stored cp437 bytes read as GBK";

  // The extraction and the selection go by the same names.
  auto s = extract(*e, t / "out", {}, std::vector<std::string>{"Größe/", "Ölfässer.txt", "é.txt"});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(test::list_tree(t / "out"), (std::vector<std::string>{"Größe/", "Größe/ä.txt", "Ölfässer.txt", "é.txt"}));
  EXPECT_EQ(test::read_file(t / "out/Größe/ä.txt"), "Größe/ä.txt");
  // Three files (Größe/ä.txt, Ölfässer.txt, é.txt) and the one folder. The other entries are not
  // selected.
  EXPECT_EQ(s->files, 3u);
  EXPECT_EQ(s->dirs, 1u);
}

TEST(ZipEngine, UnicodePathFieldPassesTheJunkAndSafeJoinRules) {
  TempDir t;
  // The first entry's field names it __MACOSX/._a, which makes it junk. It is dropped from the
  // listing just as a stored junk name would be.
  make_unicode_path_fixture(t / "junk.zip", "('side', '__MACOSX/._a', ''), ('keep', 'kept.txt', '')");
  auto junk = open_ok(t / "junk.zip");
  ASSERT_TRUE(junk);
  auto l = junk->list();
  ASSERT_TRUE(l) << l.error().text();
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].name, "kept.txt");

  // The traversal comes only from the field text; the stored name is harmless.
  make_unicode_path_fixture(t / "evil.zip", "('evil.txt', '../evil.txt', '')");
  auto evil = open_ok(t / "evil.zip");
  ASSERT_TRUE(evil);
  auto s = extract(*evil, t / "d/out");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "包内含非法路径(已拦截,防路径穿越): ../evil.txt");
  // Only out/ remains, because the extract helper created it before the refusal and nothing was
  // written below it.
  EXPECT_EQ(test::list_tree(t / "d"), (std::vector<std::string>{"out/"}));
}

TEST(ZipEngine, SelectionTakesFoldersAndCountsOnlyWhatItTakes) {
  TempDir t;
  make_names_fixture(t / "x.zip");
  auto e = open_ok(t / "x.zip");
  ASSERT_TRUE(e);
  uint32_t files_total = 0;
  auto s = extract(*e, t / "out", {}, std::vector<std::string>{"top/"},
                   [&](const ExtractProgress& p) { files_total = p.files_total; });
  ASSERT_TRUE(s) << s.error().text();
  // files_total counts only the four files under top/, the folder's whole contents in the names
  // fixture, not every file in the archive.
  EXPECT_EQ(files_total, 4u);
  EXPECT_EQ(s->files, 4u);
  EXPECT_FALSE(test::exists(t / "out/dup"));
}

TEST(ZipEngine, HostileNamesStopTheExtractionAndWriteNothingOutside) {
  struct Case {
    std::string_view name;
    std::string stored;
    std::string error;  // empty: accepted, written below the destination
    std::string written;
  };
  const Case cases[] = {
      {"parent", "../evil.txt", "包内含非法路径(已拦截,防路径穿越): ../evil.txt", ""},
      {"nested parent", "a/../../evil.txt", "包内含非法路径(已拦截,防路径穿越): a/../../evil.txt", ""},
      {"absolute", "/etc/evil.txt", "", "etc/evil.txt"},
      // A leading "./" names the destination itself (bsdtar writes every name so from ".").
      {"current folder", "./evil.txt", "", "evil.txt"},
      {"current folder, then parent", "./../evil.txt", "包内含非法路径(已拦截,防路径穿越): ../evil.txt", ""},
      {"current folder as a file", ".", "包内含非法路径(已拦截,防路径穿越): .", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempDir t;
    ASSERT_EQ(run("python3 -c \"import zipfile\nwith zipfile.ZipFile('" + t / "x.zip" +
                  "','w') as z: z.writestr('" + c.stored + "', b'x')\""),
              0);
    auto e = open_ok(t / "x.zip");
    ASSERT_TRUE(e);
    auto s = extract(*e, t / "d/out");
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_TRUE(test::exists(t / ("d/out/" + c.written)));
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), c.error);
    }
    // below counts the written path and its folders. "etc/evil.txt" has one '/', which gives 2
    // entries, and with out/ itself the tree of d holds 3. A refused case leaves just out/.
    const size_t below = c.error.empty() ? 1 + std::ranges::count(c.written, '/') : 0;
    EXPECT_EQ(test::list_tree(t / "d").size(), 1 + below) << "only d/out and what is inside it";
  }
}

TEST(ZipEngine, LinksInTheDestinationCarryNothingOutside) {
  // The destination is seeded with links before the extraction, as a hostile archive would
  // need; each archive has one entry, made by python's zipfile. "{root}" is the test folder's
  // absolute path without its leading '/', so a write through a link to / would land in outside/.
  struct Case {
    std::string_view name;
    std::string seed;   // run in the test folder, which holds out/ and outside/
    std::string entry;  // a trailing '/' makes a folder entry
    std::string error;  // empty: extracted below the destination
  };
  const std::string refused = "目标路径中有符号链接,已拒绝写入: ";
  const Case cases[] = {
      {"outside folder, file entry", "ln -s ../outside out/l", "l/x", refused + "out/l"},
      {"outside folder, folder entry", "ln -s ../outside out/l", "l/sub/", refused + "out/l"},
      {"outside file, file entry", "ln -s ../outside/file.txt out/l", "l", refused + "out/l"},
      {"outside file, folder entry", "ln -s ../outside/file.txt out/l", "l/sub/", refused + "out/l"},
      {"dangling, file entry", "ln -s ../outside/missing out/l", "l", refused + "out/l"},
      {"dangling, folder entry", "ln -s ../outside/missing out/l", "l/", refused + "out/l"},
      {"root, file entry", "ln -s / out/r", "r/{root}/outside/new", refused + "out/r"},
      {"root, folder entry", "ln -s / out/r", "r/{root}/outside/sub/", refused + "out/r"},
      {"hard link, file entry", "ln outside/file.txt out/h", "h", ""},
      {"hard link, folder entry", "ln outside/file.txt out/h", "h/sub/", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempDir t;
    ASSERT_EQ(run("cd " + sh_quote(t.path()) + " && mkdir out outside && echo keep > outside/file.txt && " + c.seed),
              0);
    std::string entry = c.entry;
    // The leading '/' is dropped so the entry name is relative. With a test folder /tmp/abc the
    // entry becomes "r/tmp/abc/outside/new", which resolves through out/r into outside/.
    if (auto at = entry.find("{root}"); at != std::string::npos) entry.replace(at, 6, t.path().substr(1));
    ASSERT_EQ(run("python3 -c \"import zipfile\nwith zipfile.ZipFile('" + t / "x.zip" + "','w') as z: z.writestr('" +
                  entry + "', b'' if '" + entry + "'.endswith('/') else b'new')\""),
              0);
    auto e = open_ok(t / "x.zip");
    ASSERT_TRUE(e);
    auto s = extract(*e, t / "out");
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_EQ(test::read_file(t / ("out/" + entry)), "new");
    } else {
      ASSERT_FALSE(s);
      // The refusal text ends with the link's absolute path, so the relative "out/l" of the case
      // is joined to the test folder first.
      EXPECT_EQ(s.error().text(), c.error.starts_with(refused) ? refused + t / c.error.substr(refused.size()) : c.error);
    }
    EXPECT_EQ(test::list_tree(t / "outside"), std::vector<std::string>{"file.txt"});
    // Even in the accepted hard-link case, outside/file.txt keeps "keep\n". The entry's "new"
    // reaches out/h without changing the file it shared an inode with.
    EXPECT_EQ(test::read_file(t / "outside/file.txt"), "keep\n");
  }
}

TEST(ZipEngine, EntriesSharingTheirBytesAreRefusedAtOpen) {
  // Hand-built zip bombs: every size and CRC is true, only the entries' bytes overlap, so an
  // extraction would write far more than the archive holds.
  const std::string builder = R"(
import struct, sys, zlib
def local(name, data):
    return struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 0, 0, 0x21, zlib.crc32(data), len(data), len(data),
                       len(name), 0) + name
def central(name, data, offset):
    return struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 0, 0, 0x21, zlib.crc32(data), len(data),
                       len(data), len(name), 0, 0, 0, 0, 0, offset) + name
def finish(body, cd, count):
    return body + cd + struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, count, count, len(cd), len(body), 0)
kernel = b'x' * 1000
if sys.argv[1] == 'one-header':
    # 2,000 central entries naming the one local header at offset 0
    body = local(b'a', kernel) + kernel
    cd = b''.join(central(b'a%d' % i, kernel, 0) for i in range(2000))
    out = finish(body, cd, 2000)
else:
    # each local header quoted inside the stored data of the entry before it
    names = [b'e%d' % i for i in range(50)]
    tail = local(names[-1], kernel) + kernel
    datas = [kernel]
    for n in reversed(names[:-1]):
        datas.insert(0, tail)
        tail = local(n, tail) + tail
    offsets, at = [], 0
    for n in names:
        offsets.append(at)
        at += 30 + len(n)
    cd = b''.join(central(n, d, o) for n, d, o in zip(names, datas, offsets))
    out = finish(tail, cd, len(names))
open(sys.argv[2], 'wb').write(out)
)";
  for (const char* kind : {"one-header", "quoted-headers"}) {
    SCOPED_TRACE(kind);
    TempDir t;
    test::write_file(t / "make.py", builder);
    ASSERT_EQ(run("python3 " + sh_quote(t / "make.py") + " " + kind + " " + sh_quote(t / "bomb.zip")), 0);
    // unzip's own test output must mention "overlapped" for the same archive, a second opinion on
    // the fixture.
    EXPECT_NE(test::run_output("unzip -tq " + sh_quote(t / "bomb.zip") + " 2>&1").find("overlapped"), std::string::npos)
        << "unzip sees the same fault";
    auto e = open_zip_engine(t / "bomb.zip");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "打开 ZIP 失败: invalid Zip archive: Overlapped entries");

    // An engine opened on a sound archive that is then replaced refuses when listing.
    make_fixture(t.path(), "printf a > f && zip -q good.zip f");
    auto good = open_ok(t / "good.zip");
    ASSERT_TRUE(good);
    // The file is swapped under an engine that already opened it. The listing reads the archive
    // again and runs the same overlap check.
    ASSERT_EQ(run("cp " + sh_quote(t / "bomb.zip") + " " + sh_quote(t / "good.zip")), 0);
    auto l = good->list();
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().text(), "打开 ZIP 失败: invalid Zip archive: Overlapped entries");
  }
}

TEST(ZipEngine, EmptyAndJunkOnlyArchives) {
  TempDir t;
  ASSERT_EQ(run("cd " + sh_quote(t.path()) +
                " && python3 -c \"import zipfile\nzipfile.ZipFile('empty.zip','w').close()\n"
                "with zipfile.ZipFile('junk.zip','w') as z:\n z.writestr('__MACOSX/', b'')\n"
                " z.writestr('.DS_Store', b'x')\""),
            0);
  auto empty = open_ok(t / "empty.zip");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->list()->empty());
  auto s = extract(*empty, t / "o1");
  ASSERT_FALSE(s);
  // An archive with no entries at all is an error for extraction, though its listing is an empty
  // success.
  EXPECT_EQ(s.error().text(), "压缩包为空");

  auto junk = open_ok(t / "junk.zip");
  ASSERT_TRUE(junk);
  EXPECT_TRUE(junk->list()->empty());
  auto j = extract(*junk, t / "o2");
  // An archive whose entries are all junk extracts successfully and writes nothing, unlike the
  // truly empty one above.
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(j->files + j->dirs + j->bytes, 0u);
  EXPECT_TRUE(test::list_tree(t / "o2").empty());
}

TEST(ZipEngine, CancelStopsAndKeepsWhatWasWritten) {
  TempDir t;
  make_fixture(t.path(), "printf one > a && seq 1 200000 > b && zip -q x.zip a b");
  auto e = open_ok(t / "x.zip");
  ASSERT_TRUE(e);
  auto flag = make_cancel_flag();
  // Cancelled while the report of the second file is made: that file is created, then it stops.
  auto s = extract(*e, t / "out", {}, {},
                   [&](const ExtractProgress& p) {
                     // files_done is 1 in the report for b, the second file. The flag set there is
                     // seen after b's file is created but before any of its data is written.
                     if (p.files_done == 1) flag->store(true);
                   },
                   flag);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(s.error().text(), "已取消");
  EXPECT_EQ(test::read_file(t / "out/a"), "one");
  EXPECT_TRUE(test::exists(t / "out/b"));
  // b exists but is empty, showing the stop came after the file was created and before its data.
  EXPECT_EQ(test::read_file(t / "out/b"), "");
}

TEST(ZipEngine, UnsupportedMethodsFailTheOpenStep) {
  if (!test::have_tool("7zz")) GTEST_SKIP();
  for (const char* method : {"LZMA", "PPMd"}) {
    SCOPED_TRACE(method);
    TempDir t;
    make_fixture(t.path(), std::string("seq 1 2000 > f && 7zz a -tzip -mm=") + method + " x.zip f");
    auto e = open_zip_engine(t / "x.zip");
    ASSERT_FALSE(e);
    // The method is checked while the entries are read at open, so no engine is returned.
    EXPECT_EQ(e.error().text(), "读取 ZIP 条目失败: unsupported Zip archive: Compression method not supported");
  }
}

TEST(ZipEngine, StrongEncryptionListsButRefusesExtractionWithoutAskingForAPassword) {
  // plain.txt, then secret.txt written by python's zipfile and marked as PKWARE strong
  // encryption by hand: flag bits 0 and 6 in both headers and/or a Strong Encryption Header
  // (0x0017: format 2, AES-128, 128 bits, password flag) as its extra data.
  struct Case {
    std::string_view name;
    int flags;
    bool header;
  };
  const Case cases[] = {
      {"bit 6 and the header", 0x41, true},
      {"bit 6 alone", 0x41, false},
      {"the header on an encrypted entry without bit 6", 0x01, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempDir t;
    ASSERT_EQ(run("python3 - " + sh_quote(t / "x.zip") + " " + std::to_string(c.flags) + " " +
                  (c.header ? "1" : "0") + R"( <<'PY'
import struct, sys, zipfile
p, flags, header = sys.argv[1], int(sys.argv[2]), sys.argv[3] == '1'
info = zipfile.ZipInfo('secret.txt', (2020, 1, 1, 0, 0, 0))
if header:
    info.extra = struct.pack('<HHHHHH', 0x0017, 8, 2, 0x660E, 128, 1)
with zipfile.ZipFile(p, 'w') as z:
    z.writestr('plain.txt', b'plain')
    z.writestr(info, b'0123456789abcdef' * 4)
d = bytearray(open(p, 'rb').read())
local = d.find(b'PK\x03\x04', 1)
central = d.find(b'PK\x01\x02', d.find(b'PK\x01\x02') + 1)
d[local + 6:local + 8] = struct.pack('<H', flags)
d[central + 8:central + 10] = struct.pack('<H', flags)
open(p, 'wb').write(bytes(d))
PY)"),
              0);
    auto e = open_ok(t / "x.zip");
    ASSERT_TRUE(e);
    auto l = e->list();
    ASSERT_TRUE(l) << l.error().text();
    ASSERT_EQ(l->size(), 2u);
    EXPECT_EQ((*l)[1].name, "secret.txt");
    // The listing still reports the 64-byte size, 16 bytes repeated 4 times.
    EXPECT_EQ((*l)[1].size, 64u);
    for (const std::optional<std::string>& pw : {std::optional<std::string>(), std::optional<std::string>("right")}) {
      TempDir out;
      auto s = extract(*e, out.path(), pw);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), "读取条目失败: unsupported Zip archive: Strong encryption not supported");
      EXPECT_NE(s.error().kind(), ErrorKind::WrongPassword);
      // The page asks for a password again whenever a failure mentions one.
      std::string lower = s.error().text();
      // Only ASCII letters are lowered; the UTF-8 bytes of the Chinese text pass through
      // unchanged.
      std::ranges::transform(lower, lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
      EXPECT_EQ(lower.find("password"), std::string::npos);
      EXPECT_EQ(lower.find("密码"), std::string::npos);
      EXPECT_EQ(test::read_file(out / "plain.txt"), "plain") << "the entry before it is written";
      EXPECT_FALSE(test::exists(out / "secret.txt"));
    }
  }
}

TEST(ZipEngine, DetectionOpensZipEngineAndModifiedTimes) {
  TempDir t;
  // Info-ZIP stores the extended timestamp; python's zipfile only the DOS fields (taken as UTC).
  make_fixture(t.path(), "printf x > f && touch -d '2021-03-04 05:06:07 UTC' f && zip -q ut.zip f");
  ASSERT_EQ(run("cd " + sh_quote(t.path()) +
                " && python3 -c \"import zipfile\nwith zipfile.ZipFile('dos.dat','w') as z:\n"
                " z.writestr(zipfile.ZipInfo('f', (2020,5,17,13,45,30)), b'x')\n"
                " z.writestr(zipfile.ZipInfo('g', (1980,0,0,0,0,0)), b'x')\""),
            0);
  // open_engine picks the format itself. The second archive is named .dat, so detection cannot
  // rely on the extension.
  auto ut = open_engine(t / "ut.zip");
  ASSERT_TRUE(ut) << ut.error().text();
  EXPECT_EQ((*ut)->kind(), ArchiveFormat::Zip);
  // 1614834367 is 2021-03-04 05:06:07 UTC in seconds since the epoch. The odd second could not
  // survive a DOS field, so the extended timestamp was read.
  EXPECT_EQ((*ut)->list()->at(0).modified, std::optional<uint64_t>(1614834367));
  auto dos = open_engine(t / "dos.dat");
  ASSERT_TRUE(dos) << dos.error().text();
  auto l = (*dos)->list();
  // 1589723130 is 2020-05-17 13:45:30 read as UTC. That is 1577836800 for 2020-01-01, plus 137
  // days and 49,530 seconds.
  EXPECT_EQ(l->at(0).modified, std::optional<uint64_t>(1589723130));
  EXPECT_EQ(l->at(1).modified, std::nullopt) << "month 0 is no valid DOS date";
}

}  // namespace
}  // namespace kelvad
