// Checks on archives our writer made, through the real tools: python3's zipfile, unzip -t, 7zz t.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace kelvad::test {

struct ListedEntry {
  std::string name;
  std::string mode;  // octal, e.g. "0o100644"
  std::string time;  // "YYYY-MM-DD hh:mm:ss"
  int method = -1;
  uint64_t size = 0;
  uint64_t compressed_size = 0;
  bool local_zip64 = false;  // the local header carries the ZIP64 extra field
  std::string content;
};

// Lists the archive with python3's zipfile, which also checks every entry's CRC-32 on reading.
// An archive that zipfile refuses gives no entries and a test failure.
inline std::vector<ListedEntry> list_with_python(const std::string& zip) {
  static const char* script = R"PY(
import sys, zipfile, struct
path = sys.argv[1]
z = zipfile.ZipFile(path)
f = open(path, 'rb')
for i in z.infolist():
    f.seek(i.header_offset + 26)
    n, m = struct.unpack('<HH', f.read(4))
    f.seek(n, 1)
    extra = f.read(m)
    print(i.filename.encode('utf-8').hex(), oct(i.external_attr >> 16),
          '%04d-%02d-%02d %02d:%02d:%02d' % i.date_time, i.compress_type, i.file_size,
          i.compress_size, int(extra[:2] == b'\x01\x00'), z.read(i).hex() or '-', sep='\t')
)PY";
  TempDir tmp;
  write_file(tmp / "list.py", script);
  std::string out = run_output("python3 " + sh_quote(tmp / "list.py") + " " + sh_quote(zip) + " 2>&1; echo \"rc=$?\"");
  std::vector<ListedEntry> entries;
  auto unhex = [](const std::string& h) {
    std::string s;
    if (h == "-") return s;
    for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
  };
  size_t pos = 0;
  while (pos < out.size()) {
    size_t eol = out.find('\n', pos);
    std::string line = out.substr(pos, eol - pos);
    pos = eol == std::string::npos ? out.size() : eol + 1;
    if (line.starts_with("rc=")) {
      EXPECT_EQ(line, "rc=0") << "python3 zipfile refused " << zip << ":\n" << out;
      continue;
    }
    std::vector<std::string> f;
    for (size_t a = 0;;) {
      size_t b = line.find('\t', a);
      f.push_back(line.substr(a, b - a));
      if (b == std::string::npos) break;
      a = b + 1;
    }
    if (f.size() != 8) continue;
    entries.push_back({unhex(f[0]), f[1], f[2], std::stoi(f[3]), std::stoull(f[4]), std::stoull(f[5]), f[6] == "1",
                       unhex(f[7])});
  }
  return entries;
}

inline std::vector<std::string> names_of(const std::vector<ListedEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// unzip -t and 7zz t both accept the archive.
inline void expect_tools_accept(const std::string& zip) {
  EXPECT_EQ(run("unzip -tq " + sh_quote(zip) + " >/dev/null 2>&1"), 0) << "unzip -t refused " << zip;
  EXPECT_EQ(run("7zz t " + sh_quote(zip) + " >/dev/null 2>&1"), 0) << "7zz t refused " << zip;
}

}  // namespace kelvad::test
