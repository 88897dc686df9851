// A scratch folder per fuzz target, for the targets that run an engine against real files.
#pragma once

#include <ftw.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

namespace kelvad::fuzz {

// Made once per process under /tmp, named after the target.
inline const std::string& scratch_dir(const char* target) {
  static const std::string dir = [target] {
    std::string tmpl = std::string("/tmp/") + target + ".XXXXXX";
    const char* d = mkdtemp(tmpl.data());
    return std::string(d ? d : "/tmp");
  }();
  return dir;
}

// Removes path and everything below it, links included but never followed.
inline void remove_tree(const std::string& path) {
  nftw(
      path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

}  // namespace kelvad::fuzz
