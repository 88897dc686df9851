// Runs one TAR-family extraction through the engine, or its counting pass alone, for
// bench/tar/run to time.
#include <cstdio>
#include <string>

#include "engine/detect.h"
#include "engine/tarball/tar_engine.h"
#include "engine/tarball/tar_reader.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: kelvad-tar-bench extract ARCHIVE DEST\n"
               "       kelvad-tar-bench count ARCHIVE    (the extraction's counting pass only)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelvad;
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  auto kind = detect_format(argv[2]);
  if (!kind) {
    std::fprintf(stderr, "failed: %s\n", kind.error().text().c_str());
    return 1;
  }
  TarEngine engine(argv[2], *kind);
  if (mode == "extract" && argc == 4) {
    ExtractRequest req;
    req.dest = argv[3];
    req.cancel = make_cancel_flag();
    auto r = engine.extract(req);
    if (!r) {
      std::fprintf(stderr, "failed: %s\n", r.error().text().c_str());
      return 1;
    }
    return 0;
  }
  if (mode == "count" && argc == 3) {
    auto src = engine.open_decoder();
    if (!src) return 1;
    tar::TarReader reader(std::move(*src));
    for (;;) {
      auto m = reader.next();
      if (!m) {
        std::fprintf(stderr, "failed: %s\n", m.error().text().c_str());
        return 1;
      }
      if (!*m) return 0;
    }
  }
  return usage();
}
