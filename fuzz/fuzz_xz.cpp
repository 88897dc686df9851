// libFuzzer target for the xz decoder, in both modes: the first stream, and concatenated streams.
#include "engine/codec/xz.h"
#include "fuzz_tar_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (auto mode : {kelvad::XzSource::Mode::FirstStream, kelvad::XzSource::Mode::Concatenated}) {
    auto src = kelvad::XzSource::create(std::make_unique<kelvad::fuzz::MemorySource>(data, size), mode);
    if (src) kelvad::fuzz::drain(**src);
  }
  return 0;
}
