// Scratch folders for the fuzz targets that extract: one per process, emptied between runs.
#pragma once

#include <ftw.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

namespace kelvad::fuzz {

// A fresh folder under /tmp named after the target, made on first use.
inline std::string make_scratch(const std::string& target) {
  std::string tmpl = "/tmp/" + target + ".XXXXXX";
  const char* d = mkdtemp(tmpl.data());
  return d ? std::string(d) : std::string("/tmp");
}

// Removes path and everything below it, never following a link.
inline void remove_tree(const std::string& path) {
  nftw(
      path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

}  // namespace kelvad::fuzz
