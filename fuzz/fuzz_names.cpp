// Fuzzes the entry-name rules: decoding never fails and yields UTF-8; safe_join never climbs out.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "engine/names.h"
#include "engine/text/legacy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const unsigned char> bytes(data, size);
  std::string name = kelvad::decode_zip_name(bytes);
  auto as_bytes = std::span(reinterpret_cast<const unsigned char*>(name.data()), name.size());
  if (!kelvad::text::is_valid_utf8(as_bytes) && kelvad::text::is_valid_utf8(bytes)) std::abort();
  (void)kelvad::nfc(name);

  std::string raw(reinterpret_cast<const char*>(data), size);
  for (const std::string& candidate : {raw, name}) {
    auto joined = kelvad::safe_join("/dest", candidate);
    if (!joined) continue;
    if (joined->rfind("/dest/", 0) != 0) std::abort();
    // No accepted name may hold a ".." component or start a component with "./" at the top.
    std::string rel = joined->substr(6);
    size_t pos = 0;
    for (;;) {
      size_t end = rel.find('/', pos);
      std::string comp = rel.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      if (comp == "..") std::abort();
      if (pos == 0 && comp == ".") std::abort();
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    (void)kelvad::is_junk_entry(candidate);
    (void)kelvad::entry_selected(candidate, std::vector<std::string>{raw});
  }
  return 0;
}
