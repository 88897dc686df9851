// The scratch folder a fuzz target writes its input and output into, and its removal.
#pragma once

#include <ftw.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

namespace kelvad::fuzz {

// One folder per process, made at first use under /tmp with `name` in it.
inline const std::string& scratch(const char* name) {
  static const std::string dir = [name] {
    std::string tmpl = std::string("/tmp/") + name + ".XXXXXX";
    const char* d = mkdtemp(tmpl.data());
    return d ? std::string(d) : std::string("/tmp");
  }();
  return dir;
}

// Removes path and everything below it, never following a link.
inline void remove_tree(const std::string& path) {
  nftw(
      path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

}  // namespace kelvad::fuzz
