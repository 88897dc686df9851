// The 7z header records: streams info and files info.
#include "engine/sevenz/header_parser.h"

#include <algorithm>

#include "engine/sevenz/sevenz_try.h"
#include "engine/text/legacy.h"

namespace kelvad::sevenz {

namespace {

// Caps the coders of one block; read_folder rejects a count of zero or above this before any coder
// is read.
constexpr uint32_t kMaxCoders = 64;
// Caps each coder's own in and out counts, and the in and out totals of a whole block.
constexpr uint32_t kMaxCoderStreams = 64;

// Reads the defined flags for `n` items, then one u32 for each defined item, in order. Undefined
// items stay empty. Example: flags 1,0,1 read two numbers and give {first, none, second}.
Result<std::vector<std::optional<uint32_t>>> read_digests(HeaderBytes& r, uint64_t n) {
  TRY_ASSIGN(def, r.defined(n));
  std::vector<std::optional<uint32_t>> out(n);
  for (uint64_t i = 0; i < n; ++i) {
    if (!def[i]) continue;
    TRY_ASSIGN(c, r.u32());
    out[i] = c;
  }
  return out;
}

// Reads the pack position and count, then properties up to End. The sizes start at zero, so
// without a Size record every packed stream keeps size 0. Any property other than Size, Crc or End
// fails.
Result<void> read_pack_info(HeaderBytes& r, StreamsInfo& si) {
  TRY_ASSIGN(pos, r.number());
  si.pack_pos = pos;
  TRY_ASSIGN(n, r.count("packed streams"));
  si.pack_sizes.assign(n, 0);
  for (;;) {
    TRY_ASSIGN(p, r.number());
    if (p == uint64_t(Property::End)) return {};
    if (p == uint64_t(Property::Size)) {
      for (auto& s : si.pack_sizes) {
        TRY_ASSIGN(v, r.number());
        s = v;
      }
    } else if (p == uint64_t(Property::Crc)) {
      // Packed-stream digests are read only to move past them; nothing keeps them.
      TRY(read_digests(r, n));
    } else {
      return fail(bad_terminated("BadTerminatedPackInfo", p));
    }
  }
}

// Walks from `out` towards the packed streams; a coder met twice is a loop of bind pairs.
Result<void> check_reachable(const Folder& f, uint32_t out, std::vector<bool>& seen,
                             const std::vector<uint32_t>& first_in, const std::vector<uint32_t>& coder_of_out,
                             int depth) {
  // Any coder reached a second time is rejected. The depth bound of the coder count also stops the
  // recursion on its own.
  const uint32_t c = coder_of_out[out];
  if (seen[c] || depth > static_cast<int>(f.coders.size())) return fail(unsupported("Bind pairs form a loop"));
  seen[c] = true;
  for (uint32_t i = 0; i < f.coders[c].num_in; ++i) {
    const uint32_t in = first_in[c] + i;
    for (const BindPair& bp : f.bind_pairs) {
      // Only inputs named by a bind pair lead on to another coder. An unbound input is a packed
      // stream and ends that branch.
      if (bp.in_index == in) TRY(check_reachable(f, bp.out_index, seen, first_in, coder_of_out, depth + 1));
    }
  }
  return {};
}

Result<Folder> read_folder(HeaderBytes& r) {
  Folder f;
  TRY_ASSIGN(nc, r.count("coders"));
  if (nc == 0 || nc > kMaxCoders) return fail(unsupported("Too many coders: " + std::to_string(nc)));
  uint64_t total_in = 0, total_out = 0;
  for (uint64_t i = 0; i < nc; ++i) {
    Coder c;
    // Low four bits give the id length. 0x10 brings explicit stream counts; without it the coder
    // keeps Coder's defaults. 0x20 brings property bytes.
    TRY_ASSIGN(flags, r.byte());
    if (flags & 0x80) return fail(unsupported("Alternative coder methods are not supported"));
    TRY_ASSIGN(id, r.bytes(flags & 0x0F));
    c.id.assign(id.begin(), id.end());
    if (flags & 0x10) {
      TRY_ASSIGN(ni, r.number());
      TRY_ASSIGN(no, r.number());
      if (ni > kMaxCoderStreams || no > kMaxCoderStreams)
        return fail(unsupported("Too many coder streams: " + std::to_string(std::max(ni, no))));
      c.num_in = static_cast<uint32_t>(ni);
      c.num_out = static_cast<uint32_t>(no);
    }
    if (flags & 0x20) {
      TRY_ASSIGN(ps, r.count("property bytes"));
      TRY_ASSIGN(props, r.bytes(ps));
      c.props.assign(props.begin(), props.end());
    }
    // Totals across coders size the bind-pair and packed-stream counts below.
    total_in += c.num_in;
    total_out += c.num_out;
    f.coders.push_back(std::move(c));
  }
  // Each bind pair uses one input, and there are total_out - 1 of them, so inputs must be at least
  // that many. Example: BCJ2 (4 in, 1 out) plus three one-in/one-out coders gives 7 in, 4 out, 3
  // bind pairs.
  if (total_out == 0 || total_in > kMaxCoderStreams || total_out > kMaxCoderStreams || total_in + 1 < total_out)
    return fail(unsupported("Bad coder stream counts"));
  const uint64_t nbp = total_out - 1;
  // These flags make each input and each output appear in at most one bind pair or packed-stream
  // slot.
  std::vector<bool> in_used(total_in, false), out_bound(total_out, false);
  for (uint64_t i = 0; i < nbp; ++i) {
    TRY_ASSIGN(in, r.number());
    TRY_ASSIGN(out, r.number());
    if (in >= total_in || out >= total_out || in_used[in] || out_bound[out])
      return fail(unsupported("Bad bind pair"));
    in_used[in] = out_bound[out] = true;
    f.bind_pairs.push_back({static_cast<uint32_t>(in), static_cast<uint32_t>(out)});
  }
  // Inputs left unbound are the packed streams: 7 - 3 = 4 in the BCJ2 example.
  const uint64_t npacked = total_in - nbp;
  if (npacked == 0) return fail(unsupported("A block without packed streams"));
  // A single packed stream is not listed in the header; it is the first input no bind pair took.
  if (npacked == 1) {
    for (uint32_t i = 0; i < total_in; ++i) {
      if (!in_used[i]) {
        f.packed_streams.push_back(i);
        in_used[i] = true;
        break;
      }
    }
  } else {
    for (uint64_t i = 0; i < npacked; ++i) {
      TRY_ASSIGN(in, r.number());
      if (in >= total_in || in_used[in]) return fail(unsupported("Bad packed stream index"));
      in_used[in] = true;
      f.packed_streams.push_back(static_cast<uint32_t>(in));
    }
  }
  if (f.packed_streams.size() != npacked) return fail(unsupported("Bad packed stream index"));
  // nbp distinct outputs were bound out of total_out, so exactly one is left; it is the block's
  // main output.
  for (uint32_t o = 0; o < total_out; ++o) {
    if (!out_bound[o]) f.main_out = o;
  }
  // The same flat indexing the block builder uses. first_in[c] is coder c's first global input,
  // and coder_of_out maps a global output to its coder. Example: coders (4 in, 1 out) and (1 in, 1
  // out) give first_in {0,4} and coder_of_out {0,1}.
  std::vector<uint32_t> first_in, coder_of_out;
  uint32_t in_at = 0;
  for (uint32_t c = 0; c < f.coders.size(); ++c) {
    first_in.push_back(in_at);
    in_at += f.coders[c].num_in;
    for (uint32_t k = 0; k < f.coders[c].num_out; ++k) coder_of_out.push_back(c);
  }
  std::vector<bool> seen(f.coders.size(), false);
  // The walk starts from the main output, as decoding does.
  TRY(check_reachable(f, f.main_out, seen, first_in, coder_of_out, 0));
  return f;
}

Result<void> read_unpack_info(HeaderBytes& r, StreamsInfo& si) {
  TRY_ASSIGN(p, r.number());
  if (p != uint64_t(Property::Folder)) return fail(bad_terminated("BadTerminatedUnpackInfo", p));
  TRY_ASSIGN(nf, r.count("folders", 3));
  TRY_ASSIGN(external, r.byte());
  // Folders stored outside the header are refused.
  if (external) return fail(external_unsupported());
  si.folders.reserve(nf);
  for (uint64_t i = 0; i < nf; ++i) {
    TRY_ASSIGN(f, read_folder(r));
    si.folders.push_back(std::move(f));
  }
  // One unpack size follows for every coder output, block by block in folder order, matching the
  // global output index.
  TRY_ASSIGN(q, r.number());
  if (q != uint64_t(Property::CodersUnpackSize)) return fail(bad_terminated("BadTerminatedUnpackInfo", q));
  for (Folder& f : si.folders) {
    uint32_t outs = 0;
    for (const Coder& c : f.coders) outs += c.num_out;
    for (uint32_t i = 0; i < outs; ++i) {
      TRY_ASSIGN(v, r.number());
      f.unpack_sizes.push_back(v);
    }
  }
  // Block CRC records are optional and may repeat; each one rewrites the CRCs of the blocks it
  // defines.
  for (;;) {
    TRY_ASSIGN(t, r.number());
    if (t == uint64_t(Property::End)) return {};
    if (t != uint64_t(Property::Crc)) return fail(bad_terminated("BadTerminatedUnpackInfo", t));
    TRY_ASSIGN(d, read_digests(r, si.folders.size()));
    for (size_t i = 0; i < d.size(); ++i) si.folders[i].crc = d[i];
  }
}

Result<void> read_substreams_info(HeaderBytes& r, StreamsInfo& si, uint64_t budget) {
  const size_t nf = si.folders.size();
  // Without a NumUnpackStream record each block holds one stream.
  si.substream_counts.assign(nf, 1);
  TRY_ASSIGN(p, r.number());
  if (p == uint64_t(Property::NumUnpackStream)) {
    uint64_t total = 0;
    for (auto& c : si.substream_counts) {
      TRY_ASSIGN(v, r.number());
      // Every stream after a block's first needs a size number of at least one byte.
      if (v > r.remaining() + 1) return fail(r.too_many("streams", v, v - 1, 1));
      // The running total across blocks is bounded by a sixteenth of the memory budget.
      if ((total += v) > budget / 16) return fail(unsupported("Too many streams: " + std::to_string(v)));
      c = v;
    }
    TRY_ASSIGN(q, r.number());
    p = q;
  }
  const bool have_sizes = p == uint64_t(Property::Size);
  for (size_t i = 0; i < nf; ++i) {
    const uint64_t n = si.substream_counts[i];
    // A block with zero streams takes no sizes and no CRCs.
    if (n == 0) continue;
    const uint64_t folder_size = si.folders[i].unpack_size();
    uint64_t sum = 0;
    if (n > 1 && !have_sizes) return fail(bad_terminated("BadTerminatedSubStreamsInfo", p));
    // n - 1 sizes are stored and the last is the remainder. Example: block of 100 with sizes 30
    // and 50 gives a last stream of 20. The check below keeps the sum within the block, so the
    // remainder never wraps.
    for (uint64_t k = 0; k + 1 < n; ++k) {
      TRY_ASSIGN(v, r.number());
      if (v > folder_size - sum) return fail(unsupported("Stream sizes exceed their block"));
      sum += v;
      si.substream_sizes.push_back(v);
    }
    si.substream_sizes.push_back(folder_size - sum);
  }
  if (have_sizes) {
    TRY_ASSIGN(q, r.number());
    p = q;
  }
  // A block with one stream and a CRC of its own lends it to that stream.
  uint64_t unknown = 0;
  for (size_t i = 0; i < nf; ++i) {
    const uint64_t n = si.substream_counts[i];
    for (uint64_t k = 0; k < n; ++k) si.substream_crcs.push_back(n == 1 ? si.folders[i].crc : std::nullopt);
    // Only streams without a lent CRC count as unknown; those are the ones a Crc record lists.
    if (!(n == 1 && si.folders[i].crc)) unknown += n;
  }
  for (;;) {
    if (p == uint64_t(Property::End)) return {};
    if (p != uint64_t(Property::Crc)) return fail(bad_terminated("BadTerminatedSubStreamsInfo", p));
    // The record holds only the unknown digests. `k` walks every stream and skips lent ones, while
    // `at` walks the record. Example: counts 1 (block CRC) and 2 give unknown 2, and streams 1 and
    // 2 get d[0] and d[1].
    TRY_ASSIGN(d, read_digests(r, unknown));
    size_t at = 0, k = 0;
    for (size_t i = 0; i < nf; ++i) {
      const uint64_t n = si.substream_counts[i];
      if (n == 1 && si.folders[i].crc) {
        ++k;
        continue;
      }
      for (uint64_t j = 0; j < n; ++j) si.substream_crcs[k++] = d[at++];
    }
    TRY_ASSIGN(q, r.number());
    p = q;
  }
}

}  // namespace

// Each section is optional but must come in the order PackInfo, UnpackInfo, SubStreamsInfo, then
// End.
Result<void> read_streams_info(HeaderBytes& r, StreamsInfo& si, uint64_t budget) {
  TRY_ASSIGN(p, r.number());
  if (p == uint64_t(Property::PackInfo)) {
    TRY(read_pack_info(r, si));
    TRY_ASSIGN(q, r.number());
    p = q;
  }
  if (p == uint64_t(Property::UnpackInfo)) {
    TRY(read_unpack_info(r, si));
    TRY_ASSIGN(q, r.number());
    p = q;
  }
  bool have_substreams = false;
  if (p == uint64_t(Property::SubStreamsInfo)) {
    TRY(read_substreams_info(r, si, budget));
    have_substreams = true;
    TRY_ASSIGN(q, r.number());
    p = q;
  }
  // Without substream records each block is one stream with the block's size and CRC.
  if (!have_substreams) {
    for (const Folder& f : si.folders) {
      si.substream_counts.push_back(1);
      si.substream_sizes.push_back(f.unpack_size());
      si.substream_crcs.push_back(f.crc);
    }
  }
  if (p != uint64_t(Property::End)) return fail(bad_terminated("BadTerminatedStreamsInfo", p));
  // Blocks take their packed streams in order.
  uint64_t next = 0;
  // Example: blocks using 1 and 4 packed streams get first_pack 0 and 1. The total of 5 must not
  // exceed the packed-stream count.
  for (Folder& f : si.folders) {
    f.first_pack = next;
    next += f.packed_streams.size();
  }
  if (next > si.pack_sizes.size()) return fail(unsupported("Blocks use more packed streams than there are"));
  return {};
}

namespace {

// A per-file property whose size does not fit the file count: read on, it would pair names,
// times or flags with the wrong files (a name list cut short shifts every later name onto
// another file's data).
Error file_property_mismatch(std::string_view what) {
  return unsupported(std::string(what) + " do not match the file count");
}

// `n` flags that must fill the property exactly.
Result<std::vector<bool>> read_file_flags(HeaderBytes& p, uint64_t n, std::string_view what) {
  // n flags take ceil(n/8) bytes: 10 flags need exactly 2.
  if (p.remaining() != (n + 7) / 8) return fail(file_property_mismatch(what));
  return p.bits(n);
}

// Times and attributes: the defined flags, the external byte, then one value of `width` bytes
// per defined file, and nothing after the last.
template <typename T>
Result<std::vector<std::optional<T>>> read_file_values(HeaderBytes& p, uint64_t n, std::string_view what) {
  const size_t width = sizeof(T);
  // A missing all-defined byte is reported as a size mismatch.
  auto all = p.byte();
  if (!all) return fail(file_property_mismatch(what));
  std::vector<bool> def(n, true);
  if (!*all) {
    if (p.remaining() < (n + 7) / 8) return fail(file_property_mismatch(what));
    TRY_ASSIGN(bits, p.bits(n));
    def = std::move(bits);
  }
  TRY_ASSIGN(external, p.byte());
  if (external) return fail(external_unsupported());
  const uint64_t count = std::count(def.begin(), def.end(), true);
  // The body must hold exactly one value per defined file. Five files with three defined need 24
  // bytes for uint64_t.
  if (p.remaining() != count * width) return fail(file_property_mismatch(what));
  std::vector<std::optional<T>> out(n);
  for (uint64_t i = 0; i < n; ++i) {
    if (!def[i]) continue;
    TRY_ASSIGN(v, p.bytes(width));
    T value = 0;
    // Values are assembled little-endian.
    for (size_t k = 0; k < width; ++k) value |= T(v[k]) << (8 * k);
    out[i] = value;
  }
  return out;
}

// UTF-16LE names, each ended by a zero unit, one per file and nothing after the last.
Result<void> read_names(HeaderBytes& p, std::vector<Entry>& entries) {
  TRY_ASSIGN(external, p.byte());
  if (external) return fail(external_unsupported());
  TRY_ASSIGN(body, p.bytes(p.remaining()));
  size_t at = 0;
  for (Entry& e : entries) {
    size_t end = at;
    while (end + 1 < body.size() && (body[end] != 0 || body[end + 1] != 0)) end += 2;
    if (end + 1 >= body.size()) return fail(file_property_mismatch("Names"));
    e.name = text::decode_utf16(body.subspan(at, end - at), false);
    at = end + 2;
  }
  if (at != body.size()) return fail(file_property_mismatch("Names"));
  return {};
}

Result<void> read_files_info(HeaderBytes& r, ParsedHeader& h, uint64_t budget) {
  TRY_ASSIGN(n, r.count("files", 0));
  // Each file needs at least one header byte, so a count above what is left cannot be real.
  if (n > r.remaining()) return fail(r.too_many("files", n, n, 1));
  if (n > budget / sizeof(Entry)) return fail(max_mem_limited(budget / 1024, n * sizeof(Entry) / 1024));
  h.entries.resize(n);
  // Absent EmptyFile or Anti records leave their vectors empty, which the loop below reads as all
  // false.
  std::vector<bool> empty_stream(n, false), empty_file, anti;
  uint64_t num_empty = 0;
  for (;;) {
    TRY_ASSIGN(type, r.number());
    if (type == uint64_t(Property::End)) break;
    TRY_ASSIGN(size, r.number());
    TRY_ASSIGN(body, r.bytes(size));
    // Each property body is parsed on its own bytes, so a property reader cannot run past its
    // declared size.
    HeaderBytes p(body);
    // Types above 0xFF map to Dummy and are skipped with their body.
    switch (type > 0xFF ? Property::Dummy : static_cast<Property>(type)) {
      case Property::EmptyStream: {
        TRY_ASSIGN(bits, read_file_flags(p, n, "Empty stream flags"));
        empty_stream = std::move(bits);
        num_empty = std::count(empty_stream.begin(), empty_stream.end(), true);
        break;
      }
      case Property::EmptyFile: {
        // EmptyFile and Anti have one flag per empty-stream file. Their size is checked against
        // num_empty, which only an earlier EmptyStream record sets.
        TRY_ASSIGN(bits, read_file_flags(p, num_empty, "Empty file flags"));
        empty_file = std::move(bits);
        break;
      }
      case Property::Anti: {
        TRY_ASSIGN(bits, read_file_flags(p, num_empty, "Anti flags"));
        anti = std::move(bits);
        break;
      }
      case Property::Name:
        TRY(read_names(p, h.entries));
        break;
      case Property::MTime: {
        TRY_ASSIGN(times, read_file_values<uint64_t>(p, n, "Modification times"));
        for (uint64_t i = 0; i < n; ++i) h.entries[i].mtime = times[i];
        break;
      }
      case Property::CTime:
      case Property::ATime:
        TRY(read_file_values<uint64_t>(p, n, "Times"));  // checked, not kept
        break;
      case Property::StartPos:
        TRY(read_file_values<uint64_t>(p, n, "Start positions"));
        break;
      case Property::WinAttributes: {
        TRY_ASSIGN(attrs, read_file_values<uint32_t>(p, n, "Attributes"));
        for (uint64_t i = 0; i < n; ++i) h.entries[i].attributes = attrs[i];
        break;
      }
      default:
        break;  // padding, and properties of later versions
    }
  }
  // Entries with data take the streams in order, all of them; the others are folders, empty
  // files and anti items.
  const StreamsInfo& si = h.main;
  // Example: 5 files with 2 empty streams must meet exactly 3 substream sizes.
  if (n - num_empty != si.substream_sizes.size()) return fail(unsupported("Files with data do not match the streams"));
  size_t stream = 0, empty_index = 0;
  for (uint64_t i = 0; i < n; ++i) {
    Entry& e = h.entries[i];
    if (!empty_stream[i]) {
      e.has_stream = true;
      e.size = si.substream_sizes[stream];
      e.crc = si.substream_crcs[stream];
      ++stream;
    } else {
      // An empty-stream entry is a directory unless its EmptyFile flag is set. Its index counts
      // only empty-stream entries.
      const bool is_file = empty_index < empty_file.size() && empty_file[empty_index];
      e.is_anti = empty_index < anti.size() && anti[empty_index];
      e.is_directory = !is_file;
      ++empty_index;
    }
  }
  return {};
}

}  // namespace

Result<ParsedHeader> read_header(HeaderBytes& r, uint64_t budget) {
  ParsedHeader h;
  TRY_ASSIGN(p, r.number());
  if (p == uint64_t(Property::ArchiveProperties)) {
    for (;;) {
      TRY_ASSIGN(t, r.number());
      // Archive properties are skipped by their sizes until a zero type.
      if (t == 0) break;
      TRY_ASSIGN(s, r.number());
      TRY(r.bytes(s));
    }
    TRY_ASSIGN(q, r.number());
    p = q;
  }
  // Additional streams are parsed and checked, but not kept.
  if (p == uint64_t(Property::AdditionalStreamsInfo)) {
    StreamsInfo ignored;
    TRY(read_streams_info(r, ignored, budget));
    TRY_ASSIGN(q, r.number());
    p = q;
  }
  if (p == uint64_t(Property::MainStreamsInfo)) {
    TRY(read_streams_info(r, h.main, budget));
    TRY_ASSIGN(q, r.number());
    p = q;
  }
  if (p == uint64_t(Property::FilesInfo)) {
    TRY(read_files_info(r, h, budget));
    TRY_ASSIGN(q, r.number());
    p = q;
  } else if (p == uint64_t(Property::End) && !h.main.substream_sizes.empty()) {
    // Streams and no files to hold them: a header that stops before its files info, which
    // would open as an empty archive and lose all its data without a word.
    return fail(header_end());
  }
  if (p != uint64_t(Property::End)) return fail(bad_terminated("BadTerminatedheader", p));
  // Format note: a writer may leave zero bytes after the End (one after an empty archive's
  // `01 04 08 00 00 00`). Any other byte means a damaged id or size made an End of what was
  // not one, and the records behind it would be dropped without a word.
  if (auto left = r.first_nonzero_left()) return fail(bad_terminated("BadTerminatedheader", *left));
  return h;
}

}  // namespace kelvad::sevenz
