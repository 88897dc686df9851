// Runs one ZIP extraction or compression through the engine, for bench/zip/run to time.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/detect.h"
#include "engine/zipfmt/zip_compressor.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: kelvad-zip-bench extract ARCHIVE DEST [SELECTION-FILE]\n"
               "       kelvad-zip-bench list ARCHIVE\n"
               "       kelvad-zip-bench compress LEVEL-INDEX DEST SOURCE...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelvad;
  if (argc < 3) return usage();
  std::string mode = argv[1];
  auto start = std::chrono::steady_clock::now();
  Error error;
  bool ok = false;
  if (mode == "list" && argc == 3) {
    // The open step and one listing: what opening an archive in the window costs.
    auto engine = open_engine(argv[2]);
    if (!engine) {
      error = engine.error();
    } else {
      auto l = (*engine)->list();
      ok = l.has_value();
      if (!l) error = l.error();
    }
  } else if (mode == "extract" && (argc == 4 || argc == 5)) {
    auto engine = open_engine(argv[2]);
    if (!engine) {
      error = engine.error();
    } else {
      ExtractRequest req;
      req.dest = argv[3];
      req.cancel = make_cancel_flag();
      if (argc == 5) {
        // One selected name a line, as the page would send them.
        std::ifstream in(argv[4]);
        std::vector<std::string> names;
        for (std::string line; std::getline(in, line);) names.push_back(line);
        req.selection = std::move(names);
      }
      auto r = (*engine)->extract(req);
      ok = r.has_value();
      if (!r) error = r.error();
    }
  } else if (mode == "compress" && argc >= 5) {
    std::vector<std::string> sources(argv + 4, argv + argc);
    auto level = static_cast<uint8_t>(std::strtoul(argv[2], nullptr, 10));
    auto r = compress_to_zip(sources, argv[3], level, nullptr, make_cancel_flag());
    ok = r.has_value();
    if (!r) error = r.error();
  } else {
    return usage();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", error.text().c_str());
    return 1;
  }
  std::fprintf(stderr, "seconds %.3f peak_rss_kib %ld\n", seconds, ru.ru_maxrss);
  return 0;
}
