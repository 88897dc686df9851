// UTF-8, UTF-16 and gb18030 decoders as the WHATWG Encoding Standard defines them.
#include "engine/text/legacy.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace kelvad::text {

namespace {

#include "gb18030_index.inc"

constexpr char32_t kReplacement = 0xFFFD;

// The index gb18030 ranges code point of the Encoding Standard; 0 stands for null.
char32_t ranges_code_point(uint32_t pointer) {
  // Pointers in the gap between the two pointer ranges, or past the last one, have no code point
  // and give 0.
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
  // From 189000 on the mapping is linear: pointer 189000 gives U+10000 and 189001 gives U+10001.
  if (pointer >= 189000) return 0x10000 + (pointer - 189000);
  if (pointer == 7457) return 0xE7C7;
  // upper_bound finds the first row that starts after the pointer, so the row before it is the one
  // the pointer falls in; the result is that row's code point plus the pointer's distance from the
  // row's start.
  auto it = std::upper_bound(std::begin(kGb18030Ranges), std::end(kGb18030Ranges), pointer,
                             [](uint32_t p, const uint32_t (&row)[2]) { return p < row[0]; });
  const auto& row = *std::prev(it);
  return static_cast<char32_t>(row[1] + (pointer - row[0]));
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  // The caller passes a scalar value up to U+10FFFF, and the byte count follows its size; for
  // example, U+FFFD becomes EF BF BD.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Follows the standard's UTF-8 decoder: each maximal invalid subpart becomes one U+FFFD.
std::string decode_utf8_lossy(std::span<const unsigned char> b) {
  std::string out;
  out.reserve(b.size());
  size_t i = 0, bad = 0;
  while (i < b.size()) {
    // A well-formed sequence decodes to its own bytes.
    if (const size_t n = utf8_sequence(b.subspan(i), bad); n > 0) {
      out.append(reinterpret_cast<const char*>(b.data() + i), n);
      i += n;
    } else {
      // For example, in E2 82 41 the sequence breaks at 41, so E2 82 becomes one U+FFFD and 41 is
      // then decoded as 'A'.
      append_utf8(out, kReplacement);
      i += bad;  // the byte that broke the sequence is looked at again
    }
  }
  return out;
}

size_t utf8_sequence(std::span<const unsigned char> b, size_t& bad) {
  // The caller passes at least one byte; an ASCII byte is a whole sequence.
  const unsigned char c = b[0];
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lower = 0x80, upper = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // Narrowing only the second byte's range refuses overlong three-byte forms (E0 with 80..9F)
    // and surrogates (ED with A0..BF); the four-byte branch refuses overlong forms and values past
    // U+10FFFF the same way.
    if (c == 0xE0) lower = 0xA0;
    if (c == 0xED) upper = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lower = 0x90;
    if (c == 0xF4) upper = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5..FF cannot start a sequence, so that single byte is the
    // broken part.
    bad = 1;
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    // Input that ends mid-sequence is a break as well, so a truncated tail yields one U+FFFD for
    // the bytes that are present.
    if (k >= b.size() || b[k] < lower || b[k] > upper) {
      bad = k;
      return 0;
    }
    // Only the second byte has a narrowed range; later bytes use the plain continuation range.
    lower = 0x80;
    upper = 0xBF;
  }
  return len;
}

std::vector<uint8_t> encode_utf16le(std::string_view utf8) {
  const auto b = std::span(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size());
  std::vector<uint8_t> out;
  out.reserve(2 * b.size());
  auto unit = [&](char32_t u) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  size_t i = 0, bad = 0;
  while (i < b.size()) {
    const size_t n = utf8_sequence(b.subspan(i), bad);
    if (n == 0) {
      unit(kReplacement);
      i += bad;
      continue;
    }
    // The lead byte keeps only its payload bits: mask 0x1F for two bytes, 0x0F for three and 0x07
    // for four. For example, F0 9F 98 80 builds 0x1F600.
    char32_t cp = n == 1 ? b[i] : b[i] & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (b[i + k] & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      // 0x1F600 minus 0x10000 is 0xF600; its high ten bits give D83D and its low ten bits give
      // DE00.
      cp -= 0x10000;
      unit(0xD800 | (cp >> 10));
      unit(0xDC00 | (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

bool is_valid_utf8(std::span<const unsigned char> b) {
  // Empty input counts as valid.
  size_t i = 0, bad = 0;
  while (i < b.size()) {
    const size_t n = utf8_sequence(b.subspan(i), bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string decode_utf16(std::span<const unsigned char> b, bool big_endian) {
  std::string out;
  out.reserve(b.size());
  char32_t lead = 0;
  size_t i = 0;
  // Bytes are taken in pairs; an odd last byte is left for the check after the loop.
  for (; i + 1 < b.size(); i += 2) {
    char32_t unit = big_endian ? (char32_t{b[i]} << 8) | b[i + 1] : (char32_t{b[i + 1]} << 8) | b[i];
    // lead also serves as a flag, because a stored lead unit is never 0.
    if (lead != 0) {
      char32_t l = lead;
      lead = 0;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // For example, D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        append_utf8(out, 0x10000 + ((l - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      append_utf8(out, kReplacement);  // the unit after a lone lead is decoded on its own
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, unit);
    }
  }
  // A lone lead at the end, an odd last byte, or both together give a single U+FFFD.
  if (lead != 0 || i < b.size()) append_utf8(out, kReplacement);
  return out;
}

std::string decode_gb18030(std::span<const unsigned char> b) {
  std::string out;
  out.reserve(b.size() * 3 / 2);
  // A small queue of bytes put back by the error cases, read before the input.
  // At most three bytes are ever pending; the room is generous so no bound needs proving.
  unsigned char queue[8];
  size_t queued = 0;
  size_t pos = 0;
  // A set state byte is never 0 (leads are 81..FE and digits 30..39), so 0 marks an empty slot.
  unsigned first = 0, second = 0, third = 0;
  auto next = [&](unsigned& byte) {
    if (queued > 0) {
      byte = queue[0];
      std::copy(queue + 1, queue + queued, queue);
      --queued;
      return true;
    }
    if (pos >= b.size()) return false;
    byte = b[pos++];
    return true;
  };
  // Puts the bytes back in their given order, ahead of any bytes still queued, so that next()
  // returns them first.
  auto restore = [&](std::initializer_list<unsigned> bytes) {
    unsigned char tmp[3];
    size_t n = 0;
    for (unsigned x : bytes) {
      if (n < 3) tmp[n++] = static_cast<unsigned char>(x);
    }
    if (queued + n > sizeof queue) return;
    std::copy_backward(queue, queue + queued, queue + queued + n);
    std::copy(tmp, tmp + n, queue);
    queued += n;
  };
  unsigned byte;
  for (;;) {
    if (!next(byte)) {
      // A sequence still unfinished when the input ends becomes one U+FFFD.
      if (first || second || third) append_utf8(out, kReplacement);
      break;
    }
    if (third != 0) {
      if (byte < 0x30 || byte > 0x39) {
        // The error consumes only the first byte; the other three are read again.
        restore({second, third, byte});
        first = second = third = 0;
        append_utf8(out, kReplacement);
        continue;
      }
      // For example, 95 32 82 36 gives 20*12600 + 2*1260 + 1*10 + 6 = 254536, which
      // ranges_code_point maps to U+20000.
      uint32_t pointer = (first - 0x81) * (10 * 126 * 10) + (second - 0x30) * (10 * 126) +
                         (third - 0x81) * 10 + (byte - 0x30);
      first = second = third = 0;
      char32_t cp = ranges_code_point(pointer);
      append_utf8(out, cp ? cp : kReplacement);
      continue;
    }
    if (second != 0) {
      if (byte >= 0x81 && byte <= 0xFE) {
        third = byte;
        continue;
      }
      restore({second, byte});
      first = second = 0;
      append_utf8(out, kReplacement);
      continue;
    }
    if (first != 0) {
      if (byte >= 0x30 && byte <= 0x39) {
        second = byte;
        continue;
      }
      unsigned lead = first;
      first = 0;
      char32_t cp = 0;
      // Trail bytes 40..7E and 80..FE index the two-byte table, which has 190 slots per lead; the
      // offset 0x41 skips 0x7F. Lead 81 with trail 80 reads slot 63.
      if ((byte >= 0x40 && byte <= 0x7E) || (byte >= 0x80 && byte <= 0xFE)) {
        unsigned offset = byte < 0x7F ? 0x40 : 0x41;
        cp = kGb18030Index[(lead - 0x81) * 190 + (byte - offset)];
      }
      if (cp != 0) {
        append_utf8(out, cp);
        continue;
      }
      // An ASCII trail byte is not swallowed by the error; it is read again as a character of its
      // own.
      if (byte < 0x80) restore({byte});
      append_utf8(out, kReplacement);
      continue;
    }
    if (byte < 0x80) {
      out += static_cast<char>(byte);
    } else if (byte == 0x80) {
      // A lone 0x80 decodes to the euro sign.
      append_utf8(out, 0x20AC);
    } else if (byte <= 0xFE) {
      first = byte;
    } else {
      // 0xFF never starts a sequence.
      append_utf8(out, kReplacement);
    }
  }
  return out;
}

}  // namespace kelvad::text
