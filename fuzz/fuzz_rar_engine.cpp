// libFuzzer target for the RAR engine: our handling of the UnRAR library's codes and callbacks
// (the library itself is fuzzed where it is made). Lists, then extracts into a scratch folder
// without a password and with one. An input that holds a second signature is a set of two
// volumes, split there, so that the checks of a later volume are reached too.
#include <algorithm>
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

bool write(const std::string& path, std::span<const uint8_t> bytes) {
  auto f = kelvad::File::create_truncate(path);
  return f && f->write_all(std::as_bytes(bytes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The name the library goes on to from the first volume's.
  const std::string archive = scratch() + "/in.part1.rar";
  const std::string second = scratch() + "/in.part2.rar";
  const std::span<const uint8_t> in(data, size);
  static constexpr uint8_t kSignature[] = {'R', 'a', 'r', '!', 0x1A, 0x07};
  const auto split = in.empty() ? in.end() : std::search(in.begin() + 1, in.end(), std::begin(kSignature), std::end(kSignature));
  if (!write(archive, {in.begin(), split})) return 0;
  if (split == in.end()) {
    std::remove(second.c_str());
  } else if (!write(second, {split, in.end()})) {
    return 0;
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
