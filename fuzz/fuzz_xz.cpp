// libFuzzer target for the xz decoder, in both modes: every stream, and the probe's automatic decoder.
// The memory limit is lowered: a forged dictionary size is asked for in one allocation, which
// the fuzzer would report as running out of memory (crash input oom-0504... in seeds/).
#include "engine/codec/xz.h"
#include "fuzz_tar_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (auto mode : {kelvad::XzSource::Mode::Streams, kelvad::XzSource::Mode::Auto}) {
    auto src = kelvad::XzSource::create(std::make_unique<kelvad::fuzz::MemorySource>(data, size), mode, 256 << 20);
    if (src) kelvad::fuzz::drain(**src);
  }
  return 0;
}
