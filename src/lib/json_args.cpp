// Argument decoding with the JSON reader's error texts, and the core's compact JSON writer.
#include "lib/json_args.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace kelvad::core {

// An indent of -1 gives one line with no added whitespace, and ensure_ascii false keeps UTF-8 as
// bytes. Invalid UTF-8 in strings is replaced rather than thrown as an exception.
std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// The shortest digits that read back as the same double, written out without an exponent and
// always with a decimal point: the reader's float display (1e300 is a 1 and 300 zeros).
std::string float_text(double d) {
  // NaN and the infinities have no digits to split, so fixed words are returned for them.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // Scientific form with no precision gives the shortest round-trip digits; for example, 0.00125
  // becomes "1.25e-03".
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  size_t e_at = sci.find('e');
  // stoi accepts the exponent's sign and leading zeros, so "-03" gives -3 and "+300" gives 300.
  int exp = std::stoi(sci.substr(e_at + 1));
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  // digits are d1 d2 ... dn with the point after d1, scaled by 10^exp.
  long point = 1 + exp;
  std::string out;
  // Worked: "1.25e-03" gives digits "125", exp -3 and point -2, so the output is "0." + "00" +
  // "125" = "0.00125".
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return sign + out;
}

// The reader's debug form of a string: quoted, with quotes, backslashes and controls escaped.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  // The loop reads unsigned bytes, so bytes from 0x80 up fall to the default branch unescaped and
  // UTF-8 sequences stay intact.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char esc[12];
          std::snprintf(esc, sizeof esc, "\\u{%x}", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string invalid_u32(const Json& v) {
  // The getter matches the stored signedness, so -1 prints as "-1" instead of a wrapped unsigned
  // value.
  std::string n = v.is_number_unsigned() ? std::to_string(v.get<uint64_t>()) : std::to_string(v.get<int64_t>());
  return "invalid value: integer `" + n + "`, expected u32";
}

}  // namespace

std::string describe_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "unit value";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case Json::value_t::string: return "string " + quoted(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    // A discarded value falls through to the same text as null.
    case Json::value_t::discarded: break;
  }
  return "unit value";
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + describe_value(found) + ", expected " + std::string(expected);
}

Result<std::string> decode_text(const Json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<bool> decode_bool(const Json& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<uint32_t> decode_task_id(const Json& v) {
  // Unsigned and signed JSON integers are stored apart. Both paths reject values outside
  // 0..4294967295 with the range message, while floats and other kinds get an invalid-type
  // message: 5000000000 is an invalid value, and 1.0 is an invalid type.
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > UINT32_MAX) return fail(invalid_u32(v));
    return static_cast<uint32_t>(n);
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n < 0 || n > static_cast<int64_t>(UINT32_MAX)) return fail(invalid_u32(v));
    return static_cast<uint32_t>(n);
  }
  return fail(invalid_type(v, "u32"));
}

Result<std::vector<std::string>> decode_text_list(const Json& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  // The loop stops at the first non-string element and returns its bare decode error; the
  // ArgReader caller adds the key.
  for (const auto& item : v) {
    auto s = decode_text(item);
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Error ArgReader::arg_error(std::string_view key, std::string_view detail) const {
  return Error("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(detail));
}

Result<const Json*> ArgReader::find(std::string_view key) const {
  // A null args_ means the call carried bytes instead of JSON, so every key lookup fails with this
  // message.
  if (!args_) {
    return fail(arg_error(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                   " but the IPC call used a bytes payload"));
  }
  // A payload that is not an object, such as an array, acts as if every key were absent, so
  // required keys report missing instead of a type error.
  if (!args_->is_object()) return static_cast<const Json*>(nullptr);
  auto it = args_->find(key);
  if (it == args_->end()) return static_cast<const Json*>(nullptr);
  return &*it;
}

Result<Json> ArgReader::required(std::string_view key) const {
  auto found = find(key);
  if (!found) return fail(found.error());
  if (!*found) return fail(arg_error(key, "command " + command_ + " missing required key " + std::string(key)));
  return **found;
}

template <typename T, typename Decode>
Result<T> ArgReader::required_as(std::string_view key, Decode decode) const {
  auto found = find(key);
  if (!found) return fail(found.error());
  if (!*found) return fail(arg_error(key, "command " + command_ + " missing required key " + std::string(key)));
  auto value = decode(**found);
  // The decoder's text gets the key and command as a prefix, for example: invalid args `taskId`
  // for command `cancel_task`: invalid type: string "7", expected u32.
  if (!value) return fail(arg_error(key, value.error().text()));
  return std::move(*value);
}

template <typename T, typename Decode>
Result<std::optional<T>> ArgReader::optional_as(std::string_view key, Decode decode) const {
  auto found = find(key);
  if (!found) return fail(found.error());
  // An absent key and an explicit null both give an empty optional; only a present, non-null value
  // is decoded.
  if (!*found || (*found)->is_null()) return std::optional<T>();
  auto value = decode(**found);
  if (!value) return fail(arg_error(key, value.error().text()));
  return std::optional<T>(std::move(*value));
}

Result<std::string> ArgReader::text(std::string_view key) const { return required_as<std::string>(key, decode_text); }
Result<bool> ArgReader::boolean(std::string_view key) const { return required_as<bool>(key, decode_bool); }
Result<uint32_t> ArgReader::task_id(std::string_view key) const { return required_as<uint32_t>(key, decode_task_id); }
Result<std::optional<std::string>> ArgReader::optional_text(std::string_view key) const {
  return optional_as<std::string>(key, decode_text);
}
Result<std::optional<std::vector<std::string>>> ArgReader::optional_text_list(std::string_view key) const {
  return optional_as<std::vector<std::string>>(key, decode_text_list);
}

}  // namespace kelvad::core
