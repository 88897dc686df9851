// Runs one 7z compression through the engine, for bench/7z/compress and bench/7z/cancel to time.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/sevenz/sevenz_compressor.h"

int main(int argc, char** argv) {
  using namespace kelvad;
  using Clock = std::chrono::steady_clock;
  // --cancel-at S: a thread of its own sets the cancel flag S seconds after the start, as the
  // page's cancel does; the time from then to the call's return is printed.
  double cancel_at = -1;
  if (argc > 2 && std::strcmp(argv[1], "--cancel-at") == 0) {
    cancel_at = std::strtod(argv[2], nullptr);
    argv += 2;
    argc -= 2;
  }
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: kelvad-7z-compress-bench [--cancel-at SECONDS] THREADS DEST SOURCE...   (THREADS 0: one per "
                 "core)\n");
    return 2;
  }
  auto threads = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  std::vector<std::string> sources(argv + 3, argv + argc);
  const auto start = Clock::now();
  auto since_start = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  CancelFlag cancel = make_cancel_flag();
  std::atomic<double> cancelled_at = -1;
  std::atomic<bool> done = false;
  std::thread canceller;
  if (cancel_at >= 0) {
    canceller = std::thread([&] {
      while (!done && since_start() < cancel_at) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (done) return;
      cancelled_at = since_start();
      cancel->store(true);
    });
  }
  unsigned reports = 0;
  double last_report = 0;
  auto r = compress_to_7z(
      sources, argv[2],
      [&](const ExtractProgress&) {
        ++reports;
        last_report = since_start();
      },
      cancel, threads);
  const double seconds = since_start();
  done = true;
  if (canceller.joinable()) canceller.join();
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  std::fprintf(stderr, "seconds %.3f reports %u last_report %.3f peak_rss_kib %ld", seconds, reports, last_report,
               ru.ru_maxrss);
  if (cancelled_at >= 0) std::fprintf(stderr, " cancel_to_done %.3f", seconds - cancelled_at);
  std::fprintf(stderr, "\n");
  if (!r) {
    std::fprintf(stderr, "failed: %s\n", r.error().text().c_str());
    return cancelled_at >= 0 ? 0 : 1;
  }
  std::fprintf(stderr, "files %u bytes %llu\n", r->files, static_cast<unsigned long long>(r->bytes));
  return 0;
}
