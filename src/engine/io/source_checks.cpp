// Source checks shared by the compressors.
#include "engine/io/source_checks.h"

#include <sys/stat.h>

namespace kelvad {

Result<void> refuse_output_among_sources(std::span<const std::string> sources, const std::string& output) {
  struct stat out;
  if (output.find('\0') != std::string::npos || ::stat(output.c_str(), &out) != 0) return {};
  for (const std::string& source : sources) {
    struct stat st;
    if (source.find('\0') != std::string::npos || ::stat(source.c_str(), &st) != 0) continue;
    if (st.st_dev == out.st_dev && st.st_ino == out.st_ino) return fail(std::string(kOutputIsSourceText));
  }
  return {};
}

}  // namespace kelvad
