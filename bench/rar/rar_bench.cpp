// Runs one RAR extraction through the engine, for bench/rar/run to time.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/detect.h"

int main(int argc, char** argv) {
  using namespace kelvad;
  if (argc != 3) {
    std::fprintf(stderr, "usage: kelvad-rar-bench ARCHIVE DEST\n");
    return 2;
  }
  // As the app's start-up does: local-time conversions then stop re-reading the zone file.
  if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 0);
  auto engine = open_engine(argv[1]);
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().text().c_str());
    return 1;
  }
  ExtractRequest req;
  req.dest = argv[2];
  req.cancel = make_cancel_flag();
  auto r = (*engine)->extract(req);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  std::printf("%u files, %llu bytes\n", r->files, static_cast<unsigned long long>(r->bytes));
  return 0;
}
