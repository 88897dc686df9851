// Shared helpers of the TAR-family tests: running the engine on fixtures made by the real tools.
#pragma once

#include <gtest/gtest.h>

#include <string>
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

}  // namespace kelvad::test
