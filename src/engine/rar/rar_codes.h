// The UnRAR library's result codes as the texts a user sees.
#pragma once

#include <string>

namespace kelvad {

// Where a code came from: a few codes mean different things at different calls.
enum class RarStep {
  Open,     // RAROpenArchiveEx
  Read,     // RARReadHeaderEx
  Process,  // RARProcessFileW, skipping or extracting
};

// The library's text for `code` at `step`; a code the table does not know keeps its number.
std::string rar_code_text(int code, RarStep step);

// The codes that name a missing or wrong password.
bool rar_code_is_password(int code);

}  // namespace kelvad
