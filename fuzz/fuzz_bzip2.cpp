// libFuzzer target for the bzip2 decoder: decode the first stream to its end.
#include "engine/codec/bzip2.h"
#include "fuzz_tar_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto src = kelvad::Bzip2Source::create(std::make_unique<kelvad::fuzz::MemorySource>(data, size));
  if (src) kelvad::fuzz::drain(**src);
  return 0;
}
