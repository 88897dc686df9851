// libFuzzer target for the gzip decoder: decode every member to the end.
#include "engine/codec/gzip.h"
#include "fuzz_tar_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto src = kelvad::GzipSource::create(std::make_unique<kelvad::fuzz::MemorySource>(data, size));
  if (src) kelvad::fuzz::drain(**src);
  return 0;
}
