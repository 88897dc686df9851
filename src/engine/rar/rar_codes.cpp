// The one translation of the UnRAR library's ERAR_* codes.
#include "engine/rar/rar_codes.h"

#include "engine/rar/unrar_api.h"

namespace kelvad {

namespace {
// Newer libraries refuse a member whose dictionary exceeds their limit with this code; older
// headers do not define it.
constexpr int kLargeDict = 25;
}  // namespace

// Only `ERAR_BAD_DATA`, `ERAR_UNKNOWN_FORMAT` and `ERAR_EOPEN` change their text with the step;
// every other code has one fixed text.
std::string rar_code_text(int code, RarStep step) {
  switch (code) {
    case ERAR_SUCCESS: return "Success";
    case ERAR_END_ARCHIVE: return "Archive end";
    case ERAR_NO_MEMORY: return "Not enough memory";
    case ERAR_BAD_DATA:
      // Each enumerator returns inside this switch; the return after it serves only a `step` value
      // outside the three named ones.
      switch (step) {
        case RarStep::Open: return "Archive header damaged";
        case RarStep::Read: return "File header damaged";
        case RarStep::Process: return "File CRC error";
      }
      return "File CRC error";
    case ERAR_BAD_ARCHIVE: return "Not a RAR archive";
    // At open this code is read as an encryption the library does not know; at later steps it is
    // read as a format it does not know.
    case ERAR_UNKNOWN_FORMAT: return step == RarStep::Open ? "Unknown encryption" : "Unknown archive format";
    // During processing this code comes from moving on to the next volume, so only that step names
    // a volume.
    case ERAR_EOPEN: return step == RarStep::Process ? "Could not open next volume" : "Could not open archive";
    case ERAR_ECREATE: return "Could not create file";
    case ERAR_ECLOSE: return "Could not close file";
    case ERAR_EREAD: return "Read error";
    case ERAR_EWRITE: return "Write error";
    case ERAR_SMALL_BUF: return "Archive comment was truncated to fit to buffer";
    case ERAR_UNKNOWN: return "Unknown error";
    case ERAR_MISSING_PASSWORD: return "Password for encrypted archive not specified";
    case ERAR_EREFERENCE: return "Cannot open file source for reference record";
    case ERAR_BAD_PASSWORD: return "Wrong password was specified";
    case kLargeDict: return "Dictionary size exceeds the limit allowed for extraction";
    // A code outside the table keeps its number, so 99 reads "Unknown result code 99"; a negative
    // code keeps its sign.
    default: return "Unknown result code " + std::to_string(code);
  }
}

// In the engine, these two codes make an error of kind `WrongPassword`; every other code becomes
// `Other`.
bool rar_code_is_password(int code) { return code == ERAR_MISSING_PASSWORD || code == ERAR_BAD_PASSWORD; }

}  // namespace kelvad
