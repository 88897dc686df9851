// Texts of the 7z reader's failure kinds.
#include "engine/sevenz/sevenz_failure.h"

namespace kelvad::sevenz {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string byte_list(std::span<const uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

Error bad_signature(std::span<const uint8_t> found) { return Error("BadSignature(" + byte_list(found) + ")"); }

Error unsupported_version(uint8_t major, uint8_t minor) {
  return Error("UnsupportedVersion { major: " + std::to_string(major) + ", minor: " + std::to_string(minor) + " }");
}

Error checksum_failed() { return Error(std::string(kChecksumKind)); }
Error next_header_crc_mismatch() { return Error("NextHeaderCrcMismatch"); }

Error io_failure(std::string_view system, std::string_view context) {
  return Error("Io(" + quoted(system) + ", " + quoted(context) + ")", ErrorKind::Io);
}

Error other(std::string_view text) {
  return Error("Other(" + quoted(text) + ")",
               text.find(kCancelledText) != std::string_view::npos ? ErrorKind::Cancelled : ErrorKind::Other);
}

Error unsupported_method(std::string_view name) {
  return Error("UnsupportedCompressionMethod(" + quoted(name) + ")");
}
Error unsupported_method_id(std::span<const uint8_t> id) {
  return Error("UnsupportedCompressionMethod(" + byte_list(id) + ")");
}
Error unsupported(std::string_view reason) { return Error("Unsupported(" + quoted(reason) + ")"); }
Error maybe_bad_password(std::string_view system) {
  return Error("MaybeBadPassword(" + quoted(system) + ")", ErrorKind::WrongPassword);
}
Error max_mem_limited(uint64_t max_kb, uint64_t actual_kb) {
  return Error("MaxMemLimited { max_kb: " + std::to_string(max_kb) + ", actaul_kb: " + std::to_string(actual_kb) +
               " }");
}
Error bad_terminated(std::string_view kind, uint64_t found) {
  return Error(std::string(kind) + "(" + std::to_string(found) + ")");
}
Error external_unsupported() { return Error("ExternalUnsupported"); }

}  // namespace kelvad::sevenz
