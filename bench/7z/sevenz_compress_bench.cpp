// Runs one 7z compression through the engine, for bench/7z/compress to time.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/sevenz/sevenz_compressor.h"

int main(int argc, char** argv) {
  using namespace kelvad;
  if (argc < 4) {
    std::fprintf(stderr, "usage: kelvad-7z-compress-bench THREADS DEST SOURCE...   (THREADS 0: one per core)\n");
    return 2;
  }
  auto threads = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  std::vector<std::string> sources(argv + 3, argv + argc);
  auto start = std::chrono::steady_clock::now();
  auto r = compress_to_7z(sources, argv[2], nullptr, make_cancel_flag(), threads);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r) {
    std::fprintf(stderr, "failed: %s\n", r.error().text().c_str());
    return 1;
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  std::fprintf(stderr, "seconds %.3f files %u bytes %llu peak_rss_kib %ld\n", seconds, r->files,
               static_cast<unsigned long long>(r->bytes), ru.ru_maxrss);
  return 0;
}
