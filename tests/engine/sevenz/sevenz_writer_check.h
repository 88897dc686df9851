// Checks on 7z archives our writer made, through the real tool: `7zz t`, `7zz l -slt`, `7zz x`.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kelvad::test {

// One entry as `7zz l -slt` shows it, times in UTC to 100 ns ("" when the entry has none).
struct Listed7z {
  std::string path;
  uint64_t size = 0;
  std::string crc;
  std::string method;
  std::string modified;
  std::string accessed;
  std::string created;
};

// The entries in header order; a listing that fails gives none and a test failure.
inline std::vector<Listed7z> list_7z(const std::string& archive) {
  std::string out = run_output("TZ=UTC 7zz l -slt -ba " + sh_quote(archive) + " 2>&1; echo \"rc=$?\"");
  EXPECT_TRUE(out.ends_with("rc=0\n")) << out;
  std::vector<Listed7z> entries;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    size_t eq = line.find(" = ");
    std::string key = eq == std::string::npos ? line : line.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : line.substr(eq + 3);
    if (key == "Path") {
      entries.emplace_back();
      entries.back().path = value;
    }
    if (entries.empty()) continue;
    Listed7z& e = entries.back();
    if (key == "Size") e.size = value.empty() ? 0 : std::stoull(value);
    if (key == "CRC") e.crc = value;
    if (key == "Method") e.method = value;
    if (key == "Modified") e.modified = value;
    if (key == "Accessed") e.accessed = value;
    if (key == "Created") e.created = value;
  }
  return entries;
}

inline std::vector<std::string> paths_of(const std::vector<Listed7z>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

// A time as the listing shows it: UTC, seven decimals.
inline std::string listed_time(const struct timespec& ts) {
  struct tm tm {};
  gmtime_r(&ts.tv_sec, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%07ld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(ts.tv_nsec / 100));
  return buf;
}

inline void expect_7zz_tests_ok(const std::string& archive) {
  std::string out = run_output("7zz t " + sh_quote(archive) + " 2>&1; echo \"rc=$?\"");
  EXPECT_TRUE(out.ends_with("rc=0\n") && out.find("Everything is Ok") != std::string::npos) << out;
}

}  // namespace kelvad::test
