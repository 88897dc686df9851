// The tar reader on hand-made headers: numbers, members without data, metadata headers, sparse
// maps that must be refused.
#include "engine/tarball/tar_reader.h"

#include <gtest/gtest.h>

#include "engine/io/file.h"
#include "support/engine_helpers.h"
#include "support/test_support.h"
#include "tar_fixtures.h"

namespace kelvad {
namespace {

using test::TempDir;

TEST(TarReader, NumberFields) {
  struct Case {
    std::string_view name;
    std::string field;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"octal with NUL", std::string("0000644\0", 8), 0644},
      {"leading blanks, trailing blank", "   17 ", 017},
      {"eleven digits", std::string("77777777777\0", 12), 077777777777},
      {"base-256", std::string("\x80\0\0\0\0\0\0\1\0\0\0\0", 12), uint64_t{1} << 32},
      {"base-256 2^62", std::string("\x80\0\0\0\x40\0\0\0\0\0\0\0", 12), uint64_t{1} << 62},
      {"base-256 too large for 64 bits", std::string("\x80\1\0\0\0\0\0\0\0\0\0\0", 12), std::nullopt},
      {"base-256 negative", std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12), std::nullopt},
      {"not octal", "00008", std::nullopt},
      {"a letter after blanks", "  x1", std::nullopt},
      // As GNU tar: the digits end at the first NUL or blank, and what follows is not looked at.
      {"a digit after the NUL", std::string("12\0" "3", 4), 012},
      {"a digit after a blank", "0000 8", 0},
      {"all NULs", std::string("\0\0\0\0", 4), 0},
      {"all blanks", "    ", 0},
      {"one NUL, then digits", std::string("\0" "0000000016\0", 12), 016},
      {"a NUL, blanks, digits", std::string("\0    000002\0", 12), 2},
      // Only one leading NUL is passed over: the next one ends a field without digits.
      {"seven NULs before the digits", std::string("\0\0\0\0\0\0\0" "0016\0", 12), 0},
      {"NULs, then a blank", std::string("\0\0 12", 5), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(tar::parse_number({reinterpret_cast<const unsigned char*>(c.field.data()), c.field.size()}), c.want);
  }
}

// Hands out at most 100 bytes a read, so that a look past a header meets the buffer's end.
class Trickle : public ByteSource {
 public:
  explicit Trickle(std::string s) : up_(std::move(s)) {}
  Result<size_t> read(std::span<std::byte> buf) override { return up_.read(buf.first(std::min<size_t>(buf.size(), 100))); }

 private:
  test::StringSource up_;
};

// Every member as "path type size data", joined by " | "; or the error text.
std::string members_of(tar::TarReader& r) {
  std::string out;
  for (;;) {
    auto m = r.next();
    if (!m) return out + m.error().text();
    if (!*m) return out;
    std::string data;
    std::byte buf[64];
    for (;;) {
      auto n = r.read(buf);
      if (!n) return out + n.error().text();
      if (*n == 0) break;
      data.append(reinterpret_cast<const char*>(buf), *n);
    }
    out += (*m)->path + " " + (*m)->type + ((*m)->is_dir ? " dir " : " ") + std::to_string((*m)->size) + " " + data + " | ";
  }
}

TEST(TarReader, MembersWithoutDataAndMetadataHeaders) {
  using test::kGnuMagic, test::kOldMagic, test::kPosixMagic, test::kTarEnd, test::tar_data, test::tar_header;
  struct Case {
    std::string_view name;
    std::string archive;
    std::string want;
  };
  const std::string file_g = tar_header("g", '0', 2) + tar_data("ok");
  const std::string pax = "16 comment=abcd\n";
  // Solaris tar's own shape: the kind and the count of entries in octal, then the entries.
  const std::string acl("1000003\0user::rwx,group::r-x,other::r-x\0", 40);
  auto acl_of = [](const std::string& body) { return tar_header("f", 'A', body.size()) + tar_data(body); };
  const Case cases[] = {
      // An old tar put the folder's block count in the size field: no data follows.
      {"old folder of size 1", tar_header("d/", '5', 1, kOldMagic) + file_g + kTarEnd, "d/ 5 dir 0  | g 0 2 ok | "},
      {"pre-POSIX folder, type 0", tar_header("d/", '0', 0, kOldMagic) + file_g + kTarEnd, "d/ 0 dir 0  | g 0 2 ok | "},
      {"pre-POSIX folder, type NUL, size 3", tar_header("d/", '\0', 3, kOldMagic) + file_g + kTarEnd,
       std::string("d/ ") + '\0' + " dir 0  | g 0 2 ok | "},
      {"symbolic link, FIFO, devices with sizes",
       tar_header("l", '2', 700, kPosixMagic, "g") + tar_header("p", '6', 700) + tar_header("c", '3', 10) +
           tar_header("b", '4', 10) + file_g + kTarEnd,
       "l 2 0  | p 6 0  | c 3 0  | b 4 0  | g 0 2 ok | "},
      {"old hard link of size 321", tar_header("h", '1', 321, kOldMagic, "g") + file_g + kTarEnd, "h 1 0  | g 0 2 ok | "},
      {"GNU hard link of size 321", tar_header("h", '1', 321, kGnuMagic, "g") + file_g + kTarEnd, "h 1 0  | g 0 2 ok | "},
      {"ustar hard link before a header", tar_header("h", '1', 321, kPosixMagic, "g") + file_g + kTarEnd,
       "h 1 0  | g 0 2 ok | "},
      {"ustar hard link before the end", tar_header("h", '1', 321, kPosixMagic, "g") + kTarEnd, "h 1 0  | "},
      {"ustar hard link at the end of input", tar_header("h", '1', 321, kPosixMagic, "g"), "h 1 0  | "},
      {"ustar hard link with a body", tar_header("h", '1', 5, kPosixMagic, "g") + tar_data("body!") + file_g + kTarEnd,
       "h 1 5 body! | g 0 2 ok | "},
      {"pax hard link with a body",
       tar_header("x", 'x', pax.size()) + tar_data(pax) + tar_header("h", '1', tar_header("g", '0', 2).size()) +
           tar_header("g", '0', 2) + file_g + kTarEnd,
       "h 1 512 " + tar_header("g", '0', 2) + " | g 0 2 ok | "},
      {"hard link with a body after a global header",
       tar_header("gh", 'g', pax.size()) + tar_data(pax) + tar_header("h", '1', 512) + tar_header("g", '0', 2) + file_g +
           kTarEnd,
       "h 1 512 " + tar_header("g", '0', 2) + " | g 0 2 ok | "},
      {"volume label, global header, ACL",
       tar_header("label", 'V', 0, kGnuMagic) + tar_header("pax_global_header", 'g', pax.size()) + tar_data(pax) +
           tar_header("d/", 'A', acl.size()) + tar_data(acl) + tar_header("d/", '5', 0) + file_g + kTarEnd,
       "d/ 5 dir 0  | g 0 2 ok | "},
      {"NFSv4 ACL", acl_of(std::string("3000001\0owner@:rwxp:-------:allow\0", 34)) + file_g + kTarEnd, "g 0 2 ok | "},
      // A member whose type byte was damaged into 'A' fails as damage, as in bsdtar.
      {"member damaged into an ACL", acl_of("hello world") + file_g + kTarEnd, "malformed Solaris ACL header"},
      {"ACL of an unknown kind", acl_of(std::string("2000003\0user::rwx\0", 18)) + file_g + kTarEnd,
       "malformed Solaris ACL header"},
      {"ACL with nothing after its number", acl_of(std::string("1000000\0", 8)) + file_g + kTarEnd,
       "malformed Solaris ACL header"},
      {"ACL number too large", acl_of(std::string("0100000000\0user::rwx\0", 21)) + file_g + kTarEnd,
       "malformed Solaris ACL header"},
      // Its map holds no entry, so its data is one region from the start, which cannot lie
      // inside a real size smaller than itself.
      {"old GNU sparse, real size below its data",
       test::patch_header(tar_header("s", 'S', 5, kGnuMagic), 483, test::octal12(3)) + tar_data("12345") + file_g + kTarEnd,
       "invalid sparse map"},
      {"global header alone", tar_header("pax_global_header", 'g', pax.size()) + tar_data(pax) + kTarEnd, ""},
      {"global header cut", tar_header("pax_global_header", 'g', 600) + tar_data(pax), "failed to read extension"},
      // A member whose type byte was damaged into 'g' fails as damage, as in GNU tar.
      {"global header of no records", tar_header("f", 'g', 11) + tar_data("hello world") + file_g + kTarEnd,
       "malformed pax extension record"},
      {"global record of the wrong length", tar_header("pax_global_header", 'g', 16) + tar_data("17 comment=abcd\n") + file_g + kTarEnd,
       "malformed pax extension record"},
      {"global size record not a number", tar_header("pax_global_header", 'g', 12) + tar_data("12 size=1x2\n") + file_g + kTarEnd,
       "invalid number in header field: size"},
      {"GNU dumpdir", tar_header("d/", 'D', 4, kGnuMagic) + tar_data(std::string("Ya\0\0", 4)) + file_g + kTarEnd,
       "d/ D dir 0  | g 0 2 ok | "},
      {"one NUL before the size's digits", tar_header("f", '0', std::string("\0" "0000000002\0", 12)) + tar_data("hi") + kTarEnd,
       "f 0 2 hi | "},
      // The size libarchive's time-overflow archive holds: no digits after the first NUL, so 0;
      // read as 14 it took the member's data from the end blocks.
      {"seven NULs before the size's digits", tar_header("tmp/f.txt", '0', std::string("\0\0\0\0\0\0\0" "0016\0", 12)) + kTarEnd,
       "tmp/f.txt 0 0  | "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    tar::TarReader streamed(std::make_unique<Trickle>(c.archive));
    EXPECT_EQ(members_of(streamed), c.want) << "streamed";
    TempDir t;
    test::write_file(t / "a.tar", c.archive);
    auto f = File::open_read(t / "a.tar");
    ASSERT_TRUE(f);
    tar::TarReader seeking(std::make_unique<File>(std::move(*f)));
    EXPECT_EQ(members_of(seeking), c.want) << "over a file";
  }
}

// One pax 0.1 sparse member: 20 stored bytes "abcdefghijklmnopqrst", the map given.
std::string read_sparse(const std::string& map, const std::string& size) {
  TempDir t;
  test::write_file(t / "make.py",
                   "import io, tarfile\n"
                   "with tarfile.open('s.tar', 'w', format=tarfile.PAX_FORMAT) as t:\n"
                   "    i = tarfile.TarInfo('s'); i.size = 20\n"
                   "    i.pax_headers = {'GNU.sparse.map': '" + map + "', 'GNU.sparse.size': '" + size + "'}\n"
                   "    t.addfile(i, io.BytesIO(b'abcdefghijklmnopqrst'))\n");
  EXPECT_EQ(test::run("cd " + test::sh_quote(t.path()) + " && python3 make.py"), 0);
  auto f = File::open_read(t / "s.tar");
  if (!f) return f.error().text();
  tar::TarReader r(std::make_unique<File>(std::move(*f)));
  auto m = r.next();
  if (!m) return m.error().text();
  if (!*m) return "no member";
  std::string out;
  std::byte buf[7];
  for (;;) {
    auto n = r.read(buf);
    if (!n) return n.error().text();
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  auto end = r.next();
  if (!end) return end.error().text();
  return out;
}

TEST(TarReader, SparseMapsAreExpandedOrRefused) {
  struct Case {
    std::string_view name;
    std::string map, size, want;
  };
  const std::string z(5, '\0');
  const Case cases[] = {
      {"holes around two regions", "5,10,20,10", "35", z + "abcdefghij" + z + "klmnopqrst" + z},
      {"data at the end", "0,10,30,10", "40", "abcdefghij" + std::string(20, '\0') + "klmnopqrst"},
      {"empty map", "", "3", std::string(3, '\0')},
      {"regions overlap", "0,10,5,10", "40", "invalid sparse map"},
      {"regions run backwards", "20,10,0,10", "40", "invalid sparse map"},
      {"region beyond the size", "0,10,35,10", "40", "invalid sparse map"},
      {"region offset wraps", "18446744073709551615,1", "40", "invalid sparse map"},
      {"more data than stored", "0,15,20,15", "40", "invalid sparse map"},
      {"odd map", "0,10,20", "40", "invalid sparse map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(read_sparse(c.map, c.size), c.want);
  }
}

}  // namespace
}  // namespace kelvad
