// libFuzzer target for the RAR engine: our handling of the UnRAR library's codes and callbacks
// (the library itself is fuzzed where it is made). Lists, then extracts into a scratch folder
// without a password and with one.
#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/io/file.h"
#include "engine/rar/rar_engine.h"
#include "fuzz_scratch.h"

namespace {

// The library unpacks each member to its declared size; cap what one run may write.
constexpr uint64_t kMaxDeclared = 32 * 1024 * 1024;

const std::string& scratch() { return kelvad::fuzz::scratch_dir("fuzz_rar_engine"); }
using kelvad::fuzz::remove_tree;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string archive = scratch() + "/in.rar";
  {
    auto f = kelvad::File::create_truncate(archive);
    if (!f || !f->write_all(std::as_bytes(std::span(data, size)))) return 0;
  }
  auto engine = kelvad::make_rar_engine(archive);
  (void)engine->list();
  for (const char* pw : {static_cast<const char*>(nullptr), "pw"}) {
    std::optional<std::string> password;
    if (pw) password = pw;
    auto records = kelvad::open_rar_list(archive, password);
    if (!records) continue;
    uint64_t declared = 0;
    for (const auto& r : *records) declared += r.size;
    if (declared > kMaxDeclared) continue;
    const std::string out = scratch() + "/out";
    remove_tree(out);
    if (!kelvad::create_dir_all(out)) return 0;
    kelvad::ExtractRequest req;
    req.dest = out;
    req.password = password;
    req.cancel = kelvad::make_cancel_flag();
    (void)engine->extract(req);
    remove_tree(out);
  }
  return 0;
}
