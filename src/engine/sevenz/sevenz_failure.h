// The 7z reader's failure kinds, rendered as the texts callers show: the kind's name, then its
// values in parentheses (texts quoted) or, for named values, between "{ " and " }".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/engine.h"

namespace kelvad::sevenz {

// A text value between double quotes, with '"' and '\' escaped.
std::string quoted(std::string_view text);
// Bytes as a bracketed list of decimal numbers: [3, 4, 1].
std::string byte_list(std::span<const uint8_t> bytes);

Error bad_signature(std::span<const uint8_t> found);
Error unsupported_version(uint8_t major, uint8_t minor);
Error checksum_failed();
Error next_header_crc_mismatch();
// `system` is the system's text of the failure, `context` the path or a short reason.
Error io_failure(std::string_view system, std::string_view context);
Error other(std::string_view text);
Error unsupported_method(std::string_view name);
Error unsupported_method_id(std::span<const uint8_t> id);
Error unsupported(std::string_view reason);
Error maybe_bad_password(std::string_view system);
Error max_mem_limited(uint64_t max_kb, uint64_t actual_kb);
// A header record that ends with an unexpected property; `kind` is one of the BadTerminated*
// names, `found` the property id met.
Error bad_terminated(std::string_view kind, uint64_t found);
Error external_unsupported();

inline constexpr std::string_view kChecksumKind = "ChecksumVerificationFailed";
inline constexpr std::string_view kEndOfFile = "unexpected end of file";

}  // namespace kelvad::sevenz
