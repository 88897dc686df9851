// libFuzzer target for the tar reader (streamed, and seeking over a file) and the TAR engine:
// list, then extract into a scratch folder when the expanded data stays small.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "engine/io/file.h"
#include "engine/tarball/tar_engine.h"
#include "engine/tarball/tar_reader.h"
#include "fuzz_scratch.h"
#include "fuzz_tar_support.h"

namespace {

const std::string& scratch() { return kelvad::fuzz::scratch_dir("fuzz_tar_reader"); }
using kelvad::fuzz::remove_tree;

// Every member's data through the reader; the bytes decoded, or more than the cap.
uint64_t read_members(kelvad::tar::TarReader& r, bool read_data) {
  static std::byte buf[64 * 1024];
  uint64_t total = 0;
  for (int members = 0; members < 10000; ++members) {
    auto m = r.next();
    if (!m || !*m) break;
    while (read_data && total <= kelvad::fuzz::kMaxDecoded) {
      auto n = r.read(buf);
      if (!n || *n == 0) break;
      total += *n;
    }
  }
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    kelvad::tar::TarReader r(std::make_unique<kelvad::fuzz::MemorySource>(data, size, 700));
    if (read_members(r, true) > kelvad::fuzz::kMaxDecoded) return 0;
  }
  const std::string archive = scratch() + "/in.tar";
  {
    FILE* f = std::fopen(archive.c_str(), "wb");
    if (!f) return 0;
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  {
    auto file = kelvad::File::open_read(archive);
    if (!file) return 0;
    kelvad::tar::TarReader r(std::make_unique<kelvad::File>(std::move(*file)));
    read_members(r, false);
  }
  kelvad::TarEngine engine(archive, kelvad::ArchiveFormat::Tar);
  (void)engine.list();
  const std::string dest = scratch() + "/out";
  kelvad::ExtractRequest req{dest, std::nullopt, std::nullopt, nullptr, kelvad::make_cancel_flag()};
  (void)engine.extract(req);
  remove_tree(dest);
  return 0;
}
