// The 7z reader on its own: signature header checks, and decoding through reads of odd sizes.
#include "engine/sevenz/sevenz_reader.h"

#include <gtest/gtest.h>

#include "sevenz_fixtures.h"
#include "support/test_support.h"

namespace kelvad::sevenz {
namespace {

using test::HeaderBuilder;
using test::sh_quote;
using test::TempDir;
using test::TrickleSource;

std::string open_error(std::string bytes) {
  TrickleSource src(bytes);
  auto r = Reader::open(src, bytes.size(), {});
  return r ? "(opened)" : r.error().text();
}

TEST(SevenZReader, SignatureHeaderChecks) {
  const std::string good = test::seven_z_file("", HeaderBuilder().num(0x01).num(0x00).str());
  struct Case {
    std::string_view name;
    size_t at;  // byte to change
    char value;
    size_t keep;  // bytes kept
    std::string text;
  };
  const std::vector<Case> cases = {
      {"intact", 0, '7', good.size(), "(opened)"},
      {"bad signature", 1, 'Z', good.size(), "BadSignature([55, 90, 188, 175, 39, 28])"},
      {"newer major version", 6, '\1', good.size(), "UnsupportedVersion { major: 1, minor: 4 }"},
      {"start header changed", 20, '\7', good.size(), "ChecksumVerificationFailed"},
      {"next header changed", 32, '\7', good.size(), "NextHeaderCrcMismatch"},
      {"next header cut off", 0, '7', good.size() - 1, "Io(\"unexpected end of file\", \"next header\")"},
      {"signature header cut off", 0, '7', 20, "Io(\"unexpected end of file\", \"signature header\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::string bytes = good.substr(0, c.keep);
    bytes[c.at] = c.value;
    EXPECT_EQ(open_error(bytes), c.text);
  }
}

TEST(SevenZReader, DecodesEveryChainThroughShortReads) {
  if (!test::have_tool("7zz")) GTEST_SKIP() << "7zz missing";
  TempDir t;
  test::make_7z_source(t / "src");
  for (const std::string args : {"-mf=BCJ2", "-m0=BCJ -m1=LZMA", "-mf=Delta:4 -ms=off", "-m0=ARMT -m1=Copy"}) {
    SCOPED_TRACE(args);
    test::run("rm -f " + sh_quote(t / "x.7z"));
    test::make_7z(t / "src", args + " ../x.7z .");
    TrickleSource src(test::read_file(t / "x.7z"));
    auto r = Reader::open(src, *src.size(), {});
    ASSERT_TRUE(r) << r.error().text();
    size_t turn = 0, files = 0;
    auto v = r->visit([&](const Entry& e, ByteSource& data) -> Result<void> {
      std::string got;
      std::byte buf[17];
      for (;;) {
        auto n = data.read(std::span(buf, 1 + turn++ % sizeof(buf)));
        if (!n) return fail(n.error());
        if (*n == 0) break;
        got.append(reinterpret_cast<const char*>(buf), *n);
      }
      if (!e.is_directory) {
        ++files;
        EXPECT_EQ(got, test::read_file(t / ("src/" + e.name))) << e.name;
      }
      return {};
    });
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(files, 6u);
  }
}

TEST(SevenZReader, PassedOverEntriesAreDecodedAndDropped) {
  if (!test::have_tool("7zz")) GTEST_SKIP() << "7zz missing";
  TempDir t;
  ASSERT_EQ(test::run("mkdir -p " + sh_quote(t / "src/d") + " && cd " + sh_quote(t / "src") +
                      " && seq 1 5000 > a && : > e && seq 7 9000 > b"),
            0);
  // Listed in this order, a and b share one block and e lies between them.
  test::make_7z(t / "src", "-ms=on -mhc=off ../x.7z a e b d");
  TrickleSource src(test::read_file(t / "x.7z"));
  auto r = Reader::open(src, *src.size(), {});
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> order;
  auto v = r->visit([&](const Entry& e, ByteSource& data) -> Result<void> {
    order.push_back(e.name);
    if (e.name != "b") return {};  // a is read by nobody, yet b must get its own bytes
    std::string got;
    std::byte buf[4096];
    for (;;) {
      auto n = data.read(buf);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      got.append(reinterpret_cast<const char*>(buf), *n);
    }
    EXPECT_EQ(got, test::read_file(t / "src/b"));
    return {};
  });
  ASSERT_TRUE(v) << v.error().text();
  // 7zz sorts the folder d and the empty file e ahead of files with data; whatever the header
  // order, entries with data come block by block and the rest after them.
  std::vector<std::string> listed;
  for (const Entry& e : r->entries()) listed.push_back(e.name);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 2), (std::vector<std::string>{"a", "b"}))
      << "header order was " << testing::PrintToString(listed);
}

TEST(SevenZReader, EntriesWithoutDataComeInTheirPlaceOnlyInsideABlock) {
  // z (empty) a (data) e (empty) b (data): a and b share one copy block.
  HeaderBuilder h;
  h.num(0x01).num(0x04);
  h.num(0x06).num(0).num(1).num(0x09).num(8).num(0x00);
  h.num(0x07).num(0x0B).num(1).byte(0).num(1).byte(0x01).byte(0x00).num(0x0C).num(8).num(0x00);
  h.num(0x08).num(0x0D).num(2).num(0x09).num(4).num(0x00);
  h.num(0x00);
  h.num(0x05).num(4).num(0x0E).num(1).byte(0xA0).num(0x0F).num(1).byte(0xC0).names({"z", "a", "e", "b"}).num(0x00);
  h.num(0x00);
  TrickleSource src(test::seven_z_file("AAAABBBB", h.str()));
  auto r = Reader::open(src, *src.size(), {});
  ASSERT_TRUE(r) << r.error().text();
  std::string order;
  auto v = r->visit([&](const Entry& e, ByteSource&) -> Result<void> {
    order += e.name;
    return {};
  });
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(order, "aebz");
  EXPECT_FALSE(r->entries()[0].is_directory) << "z is an empty file";
}

// Per-file properties read past or short of their size would pair names, times and flags with
// the wrong files: each must hold exactly one value per file it covers.
TEST(SevenZReader, FilePropertiesMustMatchTheFileCount) {
  // Two empty files, a and b, plus the property under test.
  auto archive = [](const std::string& props, std::vector<std::string> names = {"a", "b"}) {
    HeaderBuilder h;
    h.num(0x01).num(0x05).num(2).num(0x0E).num(1).byte(0xC0).num(0x0F).num(1).byte(0xC0);
    if (!names.empty()) h.names(names);
    h.raw(props).num(0x00).num(0x00);
    return test::seven_z_file("", h.str());
  };
  auto prop = [](uint8_t id, const std::string& body) {
    return HeaderBuilder().num(id).num(body.size()).raw(body).str();
  };
  const std::string t8(8, '\x01'), t4(4, '\x01');
  auto times = [&](int n) {
    std::string body = "\x01";  // all defined
    body += '\0';               // not external
    for (int i = 0; i < n; ++i) body += t8;
    return body;
  };
  const std::string mismatch = "Unsupported(\"Names do not match the file count\")";
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"one name per file", archive(prop(0x14, times(2))), "(opened)"},
      {"a name short", archive("", {"a"}), mismatch},
      {"a name too many", archive("", {"a", "b", "c"}), mismatch},
      {"the last name unterminated", archive(prop(0x11, std::string("\0a\0\0\0b\0", 7)), {}), mismatch},
      {"an odd byte after the last name", archive(prop(0x11, std::string("\0a\0\0\0b\0\0\0x", 10)), {}), mismatch},
      {"a third name", archive(prop(0x11, std::string("\0a\0\0\0b\0\0\0x\0\0\0", 13)), {}), mismatch},
      {"modification times short", archive(prop(0x14, times(1))),
       "Unsupported(\"Modification times do not match the file count\")"},
      {"modification times too many", archive(prop(0x14, times(3))),
       "Unsupported(\"Modification times do not match the file count\")"},
      {"one of two times defined, two given", archive(prop(0x14, std::string("\0\x80\0", 3) + t8 + t8)),
       "Unsupported(\"Modification times do not match the file count\")"},
      {"access times short", archive(prop(0x13, times(1))), "Unsupported(\"Times do not match the file count\")"},
      {"attributes with a byte over", archive(prop(0x15, std::string("\x01\0", 2) + t4 + t4 + "x")),
       "Unsupported(\"Attributes do not match the file count\")"},
      {"empty stream flags too long", archive(prop(0x0E, std::string("\xC0\0", 2))),
       "Unsupported(\"Empty stream flags do not match the file count\")"},
      {"empty file flags missing their byte", archive(prop(0x0F, "")),
       "Unsupported(\"Empty file flags do not match the file count\")"},
      {"a file with data and no stream", archive(prop(0x0E, "\x80")),
       "Unsupported(\"Files with data do not match the streams\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(open_error(c.bytes), c.text);
  }
}

// A zero byte inside a stored name makes an early terminator: read on, a.txt would take the
// name and data of another file (the fault 7zz calls a headers error).
TEST(SevenZReader, AnEarlyNameTerminatorIsAHeaderError) {
  if (!test::have_tool("7zz")) GTEST_SKIP() << "7zz missing";
  TempDir t;
  ASSERT_EQ(test::run("mkdir -p " + sh_quote(t / "src/dir") + " && cd " + sh_quote(t / "src") +
                      " && echo a > a.txt && echo b > dir/b.bin && echo z > z.txt"),
            0);
  test::make_7z(t / "src", "-ms=off -mhc=off ../x.7z a.txt dir/b.bin z.txt");
  auto [packed, header] = test::split_7z(test::read_file(t / "x.7z"));
  const std::string b_name("d\0i\0r\0/\0b\0", 10);
  const size_t at = header.find(b_name);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(open_error(test::seven_z_file(packed, header)), "(opened)");
  header[at + 6] = '\0';  // "dir" ends at the '/'
  EXPECT_EQ(open_error(test::seven_z_file(packed, header)), "Unsupported(\"Names do not match the file count\")");
}

TEST(SevenZReader, DamageAfterABlocksDeclaredBytesNeitherFailsNorStallsTheNextBlock) {
  // Block 0: LZMA2, one uncompressed chunk "abc", then 0x03, which is no chunk header. Block 1:
  // copy of "xyz". Both blocks are decoded ahead of the reader on one worker.
  HeaderBuilder h;
  h.num(0x01).num(0x04);
  h.num(0x06).num(0).num(2).num(0x09).num(7).num(3).num(0x00);
  h.num(0x07).num(0x0B).num(2).byte(0);
  h.num(1).byte(0x21).byte(0x21).num(1).byte(0x00);
  h.num(1).byte(0x01).byte(0x00);
  h.num(0x0C).num(3).num(3).num(0x00).num(0x00);
  h.num(0x05).num(2).names({"f", "g"}).num(0x00).num(0x00);
  TrickleSource src(test::seven_z_file(std::string("\x01\x00\x02" "abc" "\x03", 7) + "xyz", h.str()));
  auto r = Reader::open(src, *src.size(), {});
  ASSERT_TRUE(r) << r.error().text();
  std::string got;
  auto v = r->visit([&](const Entry& e, ByteSource& data) -> Result<void> {
    std::byte buf[16];
    auto n = read_full(data, buf);
    if (!n) return fail(n.error());
    got += e.name + "=" + std::string(reinterpret_cast<const char*>(buf), *n) + ";";
    return {};
  });
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(got, "f=abc;g=xyz;");
}

}  // namespace
}  // namespace kelvad::sevenz
