// libFuzzer target for the bzip2 decoder: decode one stream, and every stream, to the end.
#include "engine/codec/bzip2.h"
#include "fuzz_tar_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (auto streams : {kelvad::Bzip2Source::Streams::First, kelvad::Bzip2Source::Streams::Every}) {
    auto src = kelvad::Bzip2Source::create(std::make_unique<kelvad::fuzz::MemorySource>(data, size), streams);
    if (src) kelvad::fuzz::drain(**src);
  }
  return 0;
}
