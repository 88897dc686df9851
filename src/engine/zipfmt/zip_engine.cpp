// Placeholder until the ZIP reader lands.
#include "engine/zipfmt/zip_engine.h"

namespace kelvad {

Result<std::unique_ptr<ArchiveEngine>> open_zip_engine(const std::string&) {
  return fail("ZIP 格式暂不可读");
}

}  // namespace kelvad
