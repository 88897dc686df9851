// libFuzzer target for the ZIP reader and engine: open, list, and extract into a scratch folder,
// without a password and with one.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/io/file.h"
#include "engine/zipfmt/zip_engine.h"
#include "engine/zipfmt/zip_reader.h"
#include "fuzz_scratch.h"

namespace {

// A small input can inflate to a lot; cap what one run may write to the scratch folder.
constexpr uint64_t kMaxDecoded = 32 * 1024 * 1024;

const std::string& scratch() { return kelvad::fuzz::scratch_dir("fuzz_zip_reader"); }
using kelvad::fuzz::remove_tree;

// Decodes every entry through the reader alone, in directory order one by one, or backwards
// through one read-ahead window (the engine's extraction covers it forwards); false when the
// output would pass the cap.
bool decode_all(const std::string& path, std::string_view password, bool backwards_ahead = false) {
  auto f = kelvad::File::open_read(path);
  if (!f) return true;
  auto r = kelvad::zip::ZipReader::open(*f);
  if (!r) return true;
  static std::byte buf[64 * 1024];
  uint64_t total = 0;
  kelvad::zip::ReadAhead ahead;
  for (size_t k = 0; k < r->size(); ++k) {
    const size_t i = backwards_ahead ? r->size() - 1 - k : k;
    auto src = r->open_entry(i, std::as_bytes(std::span(password)), backwards_ahead ? &ahead : nullptr);
    if (!src) continue;
    for (;;) {
      auto n = (*src)->read(buf);
      if (!n || *n == 0) break;
      total += *n;
      if (total > kMaxDecoded) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string archive = scratch() + "/in.zip";
  {
    auto f = kelvad::File::create_truncate(archive);
    if (!f || !f->write_all(std::as_bytes(std::span(data, size)))) return 0;
  }
  const bool small_enough = decode_all(archive, "") && decode_all(archive, "password");
  if (small_enough) (void)decode_all(archive, "", true);
  auto engine = kelvad::open_zip_engine(archive);
  if (!engine) return 0;
  (void)(*engine)->list();
  if (!small_enough) return 0;
  for (const char* pw : {static_cast<const char*>(nullptr), "password"}) {
    const std::string out = scratch() + "/out";
    remove_tree(out);
    if (!kelvad::create_dir_all(out)) return 0;
    kelvad::ExtractRequest req;
    req.dest = out;
    if (pw) req.password = pw;
    req.cancel = kelvad::make_cancel_flag();
    (void)(*engine)->extract(req);
    remove_tree(out);
  }
  return 0;
}
