// The core's own JSON text writers against the JSON library's text for the same values.
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "harness.h"
#include "lib/json_args.h"
#include "lib/json_writer.h"
#include "lib/summary.h"
#include "lib/tasks.h"
#include "engine/detect.h"
#include "support/test_support.h"

namespace kelvad::core {
namespace {

using namespace kelvad::test;

// What the core wrote before it had writers of its own, and what the shells write for a value.
std::string library_text(const SortedJson& v) { return v.dump(-1, ' ', false, SortedJson::error_handler_t::replace); }

// The summary as a JSON value, built the way the core built it before it wrote its own text.
std::optional<SortedJson> summary_value(const std::string& path, ArchiveEngine& engine) {
  // A failed listing gives nullopt. fileCount counts only non-directories, while totalUnpacked
  // adds the size of every entry.
  auto listing = engine.list();
  if (!listing) return std::nullopt;
  std::vector<std::string> names;
  uint64_t file_count = 0, total = 0;
  SortedJson entries = SortedJson::array();
  for (const auto& e : *listing) {
    names.push_back(e.name);
    if (!e.is_dir) ++file_count;
    total += e.size;
    SortedJson item;
    item["name"] = e.name;
    item["size"] = e.size;
    item["compressed_size"] = e.compressed_size;
    item["is_dir"] = e.is_dir;
    // An entry without a modified time becomes JSON null, not 0.
    item["modified"] = e.modified ? SortedJson(*e.modified) : SortedJson(nullptr);
    entries.push_back(std::move(item));
  }
  const auto items = top_level_items(names);
  SortedJson out;
  out["path"] = path;
  out["format"] = std::string(format_name(engine.kind()));
  out["entries"] = std::move(entries);
  out["fileCount"] = file_count;
  out["totalUnpacked"] = total;
  out["suggestedDir"] = suggest_extract_dir(path_parent(path), path_stem(path), items);
  // True only when there is exactly one top-level item and it is a directory.
  out["singleTopDir"] = items.size() == 1 && items.front().is_dir;
  return out;
}

// append_json_string appends the quoted, escaped string. Starting from an empty string leaves
// exactly that text, which can be compared with the library's dump of the same string.
std::string written(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

TEST(JsonWriter, StringsMatchTheLibraryByteForByte) {
  // Covers the empty string, escapes, every kind of control byte, multi-byte UTF-8, and invalid
  // sequences the library replaces.
  const std::string_view cases[] = {
      "",
      "plain/name.txt",
      "quote\" backslash\\ slash/",
      std::string_view("\x00\x01\x07\x08\x09\x0a\x0b\x0c\x0d\x1b\x1f\x20\x7f", 13),
      "中文名称/文件.txt",
      "emoji \xF0\x9F\x98\x80 and U+2028 \xE2\x80\xA8",
      // Not UTF-8: each must turn into U+FFFD exactly where the library puts it.
      "lone continuation \x80 end",
      "\xFF\xFE",
      "overlong \xC0\xAF and \xE0\x80\x80",
      "surrogate \xED\xA0\x80",
      "above U+10FFFF \xF4\x90\x80\x80",
      "broken then ASCII \xE4\xB8" "a",
      "broken then lead \xE4\xE4\xB8\xAD",
      "truncated at the end \xF0\x9F\x98",
      "\xE4",
      "GBK \xD6\xD0\xCE\xC4",
  };
  for (auto s : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(s)));
    EXPECT_EQ(written(s), library_text(SortedJson(std::string(s))));
  }
}

// A fixed seed makes any failure repeatable. Lengths run from 0 to 8 bytes, and ASSERT stops at
// the first of the 20000 strings that differs.
TEST(JsonWriter, RandomBytesMatchTheLibrary) {
  // Short strings over an alphabet rich in lead, continuation and control bytes.
  std::mt19937 rng(20261216);
  const unsigned char alphabet[] = {0x00, 0x1f, '"',  '\\', 'a',  0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf,
                                    0xc0, 0xc2, 0xdf, 0xe0, 0xe4, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  for (int n = 0; n < 20000; ++n) {
    std::string s(rng() % 9, '\0');
    for (auto& c : s) c = static_cast<char>(alphabet[rng() % sizeof alphabet]);
    ASSERT_EQ(written(s), library_text(SortedJson(s))) << testing::PrintToString(s);
  }
}

TEST(JsonWriter, EventPayloadsMatchTheLibrary) {
  // The second report pushes every number to its type's maximum and the name through quote,
  // backslash, newline and invalid-byte handling.
  const ExtractProgress reports[] = {
      {"a/b.txt", 0, 0, 0, 0},
      {"名\"字\\\n\xFF", UINT64_MAX, UINT64_MAX - 1, UINT32_MAX, 7},
  };
  for (const auto& p : reports) {
    SortedJson ref{{"taskId", 42u},           {"processedBytes", p.processed_bytes}, {"totalBytes", p.total_bytes},
                   {"currentFile", p.current_file}, {"filesDone", p.files_done},    {"filesTotal", p.files_total}};
    EXPECT_EQ(task_progress_payload(42, p), library_text(ref));
  }
  // Fields go in the order output dir, bytes, files, dirs. So bytes is UINT64_MAX, files is 3 and
  // dirs is UINT32_MAX, matching the reference stats.
  Result<ExtractSummary> done = ExtractSummary{"/out/\xE4", UINT64_MAX, 3, UINT32_MAX};
  SortedJson ok{{"taskId", 1u}, {"ok", true}, {"stats", {{"files", 3u}, {"dirs", UINT32_MAX}, {"bytes", UINT64_MAX}, {"outputDir", "/out/\xE4"}}}};
  EXPECT_EQ(task_done_payload(1, done), library_text(ok));
  // A failed result must produce ok false and the error text escaped the way the library escapes
  // it, with a task id of UINT32_MAX.
  Result<ExtractSummary> failed = fail("打开 ZIP 失败: \"x\"\t");
  SortedJson err{{"taskId", UINT32_MAX}, {"ok", false}, {"error", "打开 ZIP 失败: \"x\"\t"}};
  EXPECT_EQ(task_done_payload(UINT32_MAX, failed), library_text(err));
}

// Entries read {name, size, compressed size, is_dir, modified}. In "odd names", the reference
// total wraps: 1 + UINT64_MAX gives 0, and adding 2 gives 2. The written text has to match that.
TEST(JsonWriter, SummaryTextMatchesTheLibrary) {
  struct Case {
    const char* name;
    std::string path;
    ArchiveFormat format;
    std::vector<ArchiveEntry> entries;
  };
  const Case cases[] = {
      {"empty", "/d/e.7z", ArchiveFormat::SevenZ, {}},
      {"one top folder", "/x/a.zip", ArchiveFormat::Zip,
       {{"a/", 0, 0, true, std::nullopt}, {"a/x.txt", 5, 3, false, 1700000000}, {"a/y", 7, 7, false, {}}}},
      {"odd names", "/d/\"q\"\\ \xFF.tar", ArchiveFormat::Tar,
       {{"tab\there", 1, 0, false, 0},
        {"quote\"/back\\slash", UINT64_MAX, UINT64_MAX, false, UINT64_MAX},
        {"\x01\x1f\x7f", 0, 0, false, {}},
        {"中文/", 0, 0, true, {}},
        {"bad \xC0\xAF utf-8 \xE4\xB8", 2, 1, false, 3}}},
      {"loose files", "a.zip", ArchiveFormat::Rar, {{"x", 1, 1, false, {}}, {"y/", 0, 0, true, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEngine engine;
    engine.format = c.format;
    engine.entries = c.entries;
    // The same scripted listing feeds both the reference value and the writer under test.
    auto ref = summary_value(c.path, engine);
    ASSERT_TRUE(ref.has_value());
    auto text = archive_summary_text(c.path, engine);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, library_text(*ref));
  }
}

TEST(JsonWriter, OpenArchiveAnswerTextMatchesTheLibraryOnARealZip) {
  if (!have_tool("python3")) GTEST_SKIP() << "python3 makes the fixture";
  TempDir t;
  const std::string zip = t / "odd \"names\".zip";
  // Names with quotes, a backslash, control characters, CJK and a folder, by python's zipfile.
  ASSERT_EQ(run("python3 -c " + sh_quote(R"(import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for n in ['a"b.txt', 'back\\slash', 'tab\tand\x01', '中文/文件.txt', 'dir/']:
        z.writestr(n, b'data' * 3)
)") + " " + sh_quote(zip)), 0);
  // The second argument asks for real engines, so open_archive opens the file itself instead of
  // using the scripted engine.
  Harness h{std::nullopt, true};
  // call_text returns the exact text the page would receive, so the comparison covers key order
  // and escaping.
  auto answer = h.shell.call_text("open_archive", Json{{"path", zip}});
  ASSERT_TRUE(answer.ok) << answer.text;
  auto engine = open_engine(zip);
  ASSERT_TRUE(engine.has_value());
  auto ref = summary_value(zip, **engine);
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(answer.text, library_text(*ref));
  // The name a"b.txt must appear with its quote escaped inside the name field.
  EXPECT_NE(answer.text.find(R"("name":"a\"b.txt")"), std::string::npos) << answer.text;
}

}  // namespace
}  // namespace kelvad::core
