// The tar reader on hand-made headers: numbers, sparse maps that must be refused.
#include "engine/tarball/tar_reader.h"

#include <gtest/gtest.h>

#include "engine/io/file.h"
#include "support/test_support.h"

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
      {"not octal", "0000 8", std::nullopt},
      {"digit after the end", std::string("12\0" "3", 4), std::nullopt},
      {"empty", std::string("\0\0\0\0", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(tar::parse_number({reinterpret_cast<const unsigned char*>(c.field.data()), c.field.size()}), c.want);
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
