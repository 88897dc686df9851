// The RAR engine over archives made by rar and hand-built ones: round trips, passwords, volumes,
// names, links, damage, progress and cancel.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "engine/detect.h"
#include "engine/rar/rar_codes.h"
#include "engine/rar/rar_engine.h"
#include "engine/rar/rar_handle.h"
#include "rar_fixtures.h"
#include "support/test_support.h"

namespace kelvad {
namespace {

using test::rar_fixture;
using test::read_file;
using test::run;
using test::sh_quote;
using test::TempDir;

std::unique_ptr<ArchiveEngine> engine_for(const std::string& path) {
  auto e = open_engine(path);
  EXPECT_TRUE(e) << (e ? "" : e.error().text());
  if (e) {
    EXPECT_EQ((*e)->kind(), ArchiveFormat::Rar);
  }
  return e ? std::move(*e) : nullptr;
}

Result<ExtractSummary> extract(ArchiveEngine& e, const std::string& dest, std::optional<std::string> pw = {},
                               std::optional<std::vector<std::string>> sel = {}, ProgressCallback progress = {},
                               CancelFlag cancel = make_cancel_flag()) {
  run("mkdir -p " + sh_quote(dest));
  return e.extract(ExtractRequest{dest, std::move(pw), std::move(sel), std::move(progress), std::move(cancel)});
}

// Every file below `root` (folders left out), relative and sorted.
std::vector<std::string> files_below(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& p : test::list_tree(root))
    if (!p.ends_with('/')) out.push_back(p);
  return out;
}

bool same_files(const std::string& a, const std::string& b) {
  return files_below(a) == files_below(b) && run("diff -r " + sh_quote(a) + " " + sh_quote(b) + " >/dev/null") == 0;
}

// Links anywhere below root, which the engine must never make.
int links_below(const std::string& root) {
  int n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    n += e.is_symlink() ? 1 : 0;
  return n;
}

// Open descriptors of this process: every library handle holds the archive open.
size_t open_fds() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// Lists the archive at path and extracts it into out: where `text` is empty both succeed and
// `files` are written, else both fail with `text`, the listing pass's failure being the
// extraction's.
void expect_whole_or_failing(const std::string& path, const std::string& out, size_t files, const std::string& text) {
  auto e = engine_for(path);
  ASSERT_TRUE(e);
  auto l = e->list();
  auto s = extract(*e, out);
  if (text.empty()) {
    ASSERT_TRUE(l) << l.error().text();
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->files, files);
  } else {
    ASSERT_FALSE(l) << "listed " << l->size() << " entries";
    EXPECT_EQ(l.error().text(), text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), text);
  }
}

struct RoundTrip {
  std::string_view name;
  std::string command;  // run in src; writes ../档案.rar (or its volumes)
  std::string first;    // the file the engine opens
  std::optional<std::string> password;
};

TEST(RarEngine, ExtractsWhatRarWroteByteForByte) {
  KELVAD_NEED_RAR();
  // A Chinese archive path and password also show the library converts as UTF-8 whatever the
  // process locale (the test runs under "C").
  const RoundTrip cases[] = {
      {"RAR 5", "rar a -r -idq ../档案.rar .", "档案.rar", {}},
      {"stored", "rar a -r -m0 -idq ../档案.rar .", "档案.rar", {}},
      {"solid", "rar a -r -s -m5 -idq ../档案.rar .", "档案.rar", {}},
      {"encrypted files", "rar a -r -p'密码ü' -idq ../档案.rar .", "档案.rar", "密码ü"},
      {"encrypted headers", "rar a -r -hpsecret -idq ../档案.rar .", "档案.rar", "secret"},
      {"volumes", "rar a -r -m0 -v100k -idq ../档案.rar .", "档案.part1.rar", {}},
      {"solid volumes", "rar a -r -s -v100k -idq ../档案.rar .", "档案.part1.rar", {}},
      {"BLAKE2 hashes and a recovery record", "rar a -r -htb -rr -idq ../档案.rar .", "档案.rar", {}},
      {"volumes with recovery records", "rar a -r -rr -v100k -idq ../档案.rar .", "档案.part1.rar", {}},
      {"volumes with encrypted files", "rar a -r -p'密码ü' -v100k -idq ../档案.rar .", "档案.part1.rar", "密码ü"},
      {"volumes with encrypted headers", "rar a -r -hpsecret -v100k -idq ../档案.rar .", "档案.part1.rar", "secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempDir t;
    test::make_rar_source(t / "src");
    rar_fixture(t / "src", c.command);
    auto e = engine_for(t / c.first);
    ASSERT_TRUE(e);
    auto s = extract(*e, t / "out", c.password);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_TRUE(same_files(t / "src", t / "out"));
    EXPECT_EQ(s->files, 5u);
    EXPECT_EQ(s->dirs, 3u) << "sub, sub/deep and 中文 are counted";
    EXPECT_EQ(s->bytes, 6u + 0 + 300000 + test::run_output("seq 1 50000").size() + 6);
    EXPECT_EQ(s->output_dir, t / "out");
  }
}

TEST(RarEngine, ListsEveryHeaderInOrderWithoutJunk) {
  KELVAD_NEED_RAR();
  TempDir t;
  rar_fixture(t.path(),
              "mkdir -p src/d/empty src/__MACOSX/x && cd src && printf abc > d/f && printf j > .DS_Store"
              " && printf j > d/._f && printf j > __MACOSX/x/y && printf k > '__MACOSXa'"
              " && rar a -idq ../x.rar d/f d/empty d .DS_Store d/._f __MACOSX __MACOSXa");
  auto e = engine_for(t / "x.rar");
  ASSERT_TRUE(e);
  auto l = e->list();
  ASSERT_TRUE(l) << l.error().text();
  const std::vector<ArchiveEntry> want = {
      {"d/f", 3, 0, false, {}},
      {"__MACOSXa", 1, 0, false, {}},
      {"d/empty", 0, 0, true, {}},
      {"d", 0, 0, true, {}},
  };
  EXPECT_EQ(*l, want);

  // Junk is not written even when selected by name.
  TempDir out;
  auto s = extract(*e, out.path(), {}, std::vector<std::string>{".DS_Store", "d/._f", "__MACOSX", "d/f"});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(files_below(out.path()), std::vector<std::string>{"d/f"});
  EXPECT_EQ(s->files, 1u);
}

TEST(RarEngine, FoldersAreCountedAndReportedButNotMade) {
  KELVAD_NEED_RAR();
  TempDir t;
  rar_fixture(t.path(), "mkdir -p e1/e2 e3 && rar a -idq x.rar e1 e3");
  auto e = engine_for(t / "x.rar");
  ASSERT_TRUE(e);
  std::vector<std::string> reported;
  TempDir out;
  auto s = extract(*e, out.path(), {}, {}, [&](const ExtractProgress& p) { reported.push_back(p.current_file); });
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->files, 0u);
  EXPECT_EQ(s->dirs, 3u);
  EXPECT_EQ(reported.size(), 3u);
  EXPECT_TRUE(test::list_tree(out.path()).empty());
}

TEST(RarEngine, SelectionAndProgressCountOnlySelectedFiles) {
  KELVAD_NEED_RAR();
  TempDir t;
  test::make_rar_source(t / "src");
  rar_fixture(t / "src", "printf x > subx && rar a -r -idq ../x.rar a.txt sub subx");
  auto e = engine_for(t / "x.rar");
  ASSERT_TRUE(e);
  std::vector<ExtractProgress> reports;
  TempDir out;
  auto s = extract(*e, out.path(), {}, std::vector<std::string>{"sub/"}, [&](const ExtractProgress& p) { reports.push_back(p); });
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(files_below(out.path()), (std::vector<std::string>{"sub/deep/numbers.txt", "sub/random.bin"}));
  EXPECT_EQ(s->files, 2u);
  EXPECT_EQ(s->dirs, 2u) << "sub and sub/deep";
  const uint64_t total = 300000 + test::run_output("seq 1 50000").size();
  EXPECT_EQ(s->bytes, total);
  ASSERT_EQ(reports.size(), 4u) << "two files and two folders";
  for (const auto& r : reports) {
    EXPECT_EQ(r.total_bytes, total);
    EXPECT_EQ(r.files_total, 2u);
  }
  // Each report comes before its entry: the last file's shows the other one done.
  const auto last_file = std::find_if(reports.rbegin(), reports.rend(), [](const auto& r) { return r.current_file.find('.') != std::string::npos; });
  EXPECT_EQ(last_file->files_done, 1u);
  EXPECT_LT(last_file->processed_bytes, total);
}

TEST(RarEngine, Passwords) {
  KELVAD_NEED_RAR();
  // plain.txt unencrypted first, then secret.txt encrypted, in a RAR 5 archive; and an archive
  // whose headers are encrypted.
  TempDir t;
  rar_fixture(t.path(),
              "printf P > plain.txt && printf S > secret.txt && rar a -idq x.rar plain.txt"
              " && rar a -idq -pright x.rar secret.txt && rar a -idq -hpright hp.rar secret.txt");
  auto e = engine_for(t / "x.rar");
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->list()) << "only the data is encrypted";

  struct Case {
    std::string_view name;
    std::optional<std::string> password;
    std::string_view text;
  };
  const Case refused[] = {
      {"none", {}, "解压 RAR 失败: Password for encrypted archive not specified"},
      {"empty is none", "", "解压 RAR 失败: Password for encrypted archive not specified"},
      {"wrong", "wrong", "解压 RAR 失败: Wrong password was specified"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.name));
    TempDir out;
    auto s = extract(*e, out.path(), c.password);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.text);
    EXPECT_EQ(s.error().kind(), ErrorKind::WrongPassword);
    EXPECT_EQ(files_below(out.path()), std::vector<std::string>{"plain.txt"})
        << "files before the encrypted one stay; the refused one is not even created";
  }
  TempDir out;
  auto s = extract(*e, out.path(), "right");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(read_file(out / "secret.txt"), "S");

  // Encrypted headers: the password reaches the library after the open, so listing fails.
  auto hp = engine_for(t / "hp.rar");
  ASSERT_TRUE(hp);
  auto l = hp->list();
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().text() == "读取 RAR 目录失败: Password for encrypted archive not specified" ||
              l.error().text() == "打开 RAR 失败: Password for encrypted archive not specified")
      << l.error().text();
  TempDir hp_wrong;
  auto w = extract(*hp, hp_wrong.path(), "wrong");
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().text().find("password"), std::string::npos) << w.error().text();
  EXPECT_TRUE(test::list_tree(hp_wrong.path()).empty());

  // In a solid archive the library hands over an empty piece of data before it checks the
  // password: that creates no file.
  rar_fixture(t.path(), "rar a -idq -s -pright solid.rar plain.txt secret.txt");
  auto solid = engine_for(t / "solid.rar");
  ASSERT_TRUE(solid);
  TempDir solid_wrong;
  auto sw = extract(*solid, solid_wrong.path(), "wrong");
  ASSERT_FALSE(sw);
  EXPECT_EQ(sw.error().text(), "解压 RAR 失败: Wrong password was specified");
  EXPECT_TRUE(test::list_tree(solid_wrong.path()).empty());
}

TEST(RarEngine, PasswordHoldingNulIsRefusedBeforeTheLibrary) {
  KELVAD_NEED_RAR();
  TempDir t;
  rar_fixture(t.path(), "printf S > s && rar a -idq -pab x.rar s");
  auto e = engine_for(t / "x.rar");
  ASSERT_TRUE(e);
  TempDir out;
  // "a\0b" would reach the library as "a", a different password.
  auto s = extract(*e, out.path(), std::string("a\0b", 3));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), kRarPasswordNulText);
  EXPECT_TRUE(test::list_tree(out.path()).empty());
}

TEST(RarEngine, MissingVolumeFailsTheListingAndTheExtraction) {
  KELVAD_NEED_RAR();
  TempDir t;
  test::make_rar_source(t / "src");
  rar_fixture(t / "src", "rar a -r -m0 -v100k -idq ../v.rar . && rm ../v.part2.rar");
  auto e = engine_for(t / "v.part1.rar");
  ASSERT_TRUE(e);
  auto l = e->list();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text(), "读取 RAR 目录失败: Could not open next volume");
  // The listing pass runs beside the extraction pass, so files of the first volume may be
  // written by the time its failure ends the extraction; its text is the outcome.
  TempDir out;
  auto s = extract(*e, out.path());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "读取 RAR 目录失败: Could not open next volume");
}

// Names no tool writes: RAR 5 members renamed in their headers, and hand-built RAR 4 archives.
TEST(RarEngine, HostileAndOddNames) {
  KELVAD_NEED_RAR();
  struct Case {
    std::string_view name;
    std::string from, to;  // patch of the RAR 5 header name
    std::vector<std::string> files;  // written below dest
    std::string_view error;          // empty for success
    std::string_view listed = {};    // as listed, when not as stored
  };
  const Case cases[] = {
      {"parent", "aa/x/y", "../x/y", {"first"}, "包内含非法路径(已拦截,防路径穿越): ../x/y"},
      // A leading "./" names the destination itself.
      {"current folder first", "q/a", "./a", {"a", "first", "last"}, "", "a"},
      {"current folder, then parent", "qqqq/x/y", "./../x/y", {"first"}, "包内含非法路径(已拦截,防路径穿越): ../x/y", "../x/y"},
      {"absolute", "aetc/x", "/etc/x", {"etc/x", "first", "last"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempDir t;
    const std::string dir = c.from.substr(0, c.from.rfind('/'));
    rar_fixture(t.path(), "mkdir -p " + dir + " && printf 1 > first && printf 2 > " + c.from +
                              " && printf 3 > last && rar a -idq x.rar first " + c.from + " last");
    test::patch_rar5_name(t / "x.rar", c.from, c.to);
    auto e = engine_for(t / "x.rar");
    ASSERT_TRUE(e);
    auto l = e->list();
    ASSERT_TRUE(l) << l.error().text();
    EXPECT_EQ((*l)[1].name, c.listed.empty() ? c.to : c.listed);
    TempDir out;
    auto s = extract(*e, out / "d");
    EXPECT_EQ(s ? std::string() : s.error().text(), c.error);
    EXPECT_EQ(files_below(out.path() + "/d"), c.files) << "nothing after a refused member";
    EXPECT_EQ(files_below(out.path()).size(), c.files.size()) << "nothing outside dest";
  }
}

TEST(RarEngine, Rar4NamesSeparatorsAndFolders) {
  TempDir t;
  test::write_file(t / "x.rar",
                   test::rar4_archive({
                       {"win\\dir\\f.txt", "windows", false, 2},
                       {"目录", "", true},
                       {"目录/文件", "unix", false},
                       {"e\xCC\x81.txt", "nfc", false},  // e + combining acute, stored decomposed
                       // Four mathematical bold letters, each a surrogate pair in UTF-16.
                       {"ABBC.txt", "math", false, 2, 0, u"\U0001D400\U0001D401\U0001D401\U0001D402.txt"},
                   }));
  auto e = engine_for(t / "x.rar");
  ASSERT_TRUE(e);
  auto l = e->list();
  ASSERT_TRUE(l) << l.error().text();
  const std::vector<ArchiveEntry> want = {
      {"win/dir/f.txt", 7, 0, false, {}},
      {"目录", 0, 0, true, {}},
      {"目录/文件", 4, 0, false, {}},
      {"\xC3\xA9.txt", 3, 0, false, {}},
      {"𝐀𝐁𝐁𝐂.txt", 4, 0, false, {}},
  };
  EXPECT_EQ(*l, want);
  TempDir out;
  auto s = extract(*e, out.path());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->files, 4u);
  EXPECT_EQ(read_file(out / "𝐀𝐁𝐁𝐂.txt"), "math");
  EXPECT_EQ(s->dirs, 1u);
  EXPECT_EQ(read_file(out / "win/dir/f.txt"), "windows");
  EXPECT_EQ(read_file(out / "目录/文件"), "unix");
  EXPECT_EQ(read_file(out / "\xC3\xA9.txt"), "nfc");

  test::write_file(t / "bad.rar", test::rar4_archive({{"ok", "1"}, {"../../x", "2"}, {"after", "3"}}));
  auto bad = engine_for(t / "bad.rar");
  ASSERT_TRUE(bad);
  TempDir out2;
  auto b = extract(*bad, out2 / "d");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "包内含非法路径(已拦截,防路径穿越): ../../x");
  EXPECT_EQ(files_below(out2.path()), std::vector<std::string>{"d/ok"});
}

// A link member and a member named through it: were the link made, "d/x" would land in the
// folder it points to (the path-traversal class of CVE-2022-30333).
TEST(RarEngine, LinksBecomeFilesAndNothingPassesThroughThem) {
  KELVAD_NEED_RAR();
  TempDir t;
  const std::string outside = t / "outside";
  rar_fixture(t.path(), "mkdir outside src && cd src && ln -s " + sh_quote(outside) +
                            " d && ln -s a.txt link && printf hi > a.txt && rar a -ol -idq ../x.rar a.txt link d"
                            " && rm d && mkdir d && printf x > d/x && rar a -idq ../x.rar d/x");
  auto e = engine_for(t / "x.rar");
  ASSERT_TRUE(e);
  TempDir out;
  auto s = extract(*e, out.path());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "解压 RAR 失败: Not a directory (os error 20)") << "d is a file, so d/x cannot go below it";
  EXPECT_EQ(links_below(out.path()), 0);
  EXPECT_TRUE(test::list_tree(outside).empty());
  EXPECT_EQ(read_file(out / "link"), "a.txt") << "a link holds its target as text";
  EXPECT_EQ(read_file(out / "d"), outside);

  // RAR 4 keeps a Unix link's target as member data that the library hands to nobody in test
  // mode, so the file stays empty.
  test::write_file(t / "4.rar", test::rar4_archive({{"l", outside, false, 3, 0120777}, {"l/x", "x"}}));
  auto e4 = engine_for(t / "4.rar");
  ASSERT_TRUE(e4);
  TempDir out4;
  auto s4 = extract(*e4, out4.path());
  ASSERT_FALSE(s4);
  EXPECT_EQ(links_below(out4.path()), 0);
  EXPECT_EQ(read_file(out4 / "l"), "");
  EXPECT_TRUE(test::list_tree(outside).empty());
}

// A folder link made on Windows carries the folder flag; it is a link all the same, listed and
// written as one: a file holding its target, counted among the files.
TEST(RarEngine, WindowsFolderLinksBecomeFilesHoldingTheirTarget) {
  KELVAD_NEED_RAR();
  struct Case {
    std::string_view name;
    unsigned redir_type;
  };
  const Case cases[] = {{"symbolic link", 2}, {"junction", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempDir t;
    rar_fixture(t.path(), "mkdir target && printf x > target/f && ln -s target dlink && rar a -ol -idq x.rar dlink target/f");
    test::patch_rar5_windows_folder_link(t / "x.rar", "dlink", c.redir_type);
    auto e = engine_for(t / "x.rar");
    ASSERT_TRUE(e);
    auto l = e->list();
    ASSERT_TRUE(l) << l.error().text();
    ASSERT_EQ(l->size(), 2u);
    EXPECT_EQ((*l)[0].name, "dlink");
    EXPECT_FALSE((*l)[0].is_dir) << "listed as the file it becomes";
    TempDir out;
    std::vector<std::string> reported;
    auto s = extract(*e, out.path(), {}, {}, [&](const ExtractProgress& p) { reported.push_back(p.current_file); });
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->files, 2u);
    EXPECT_EQ(s->dirs, 0u);
    EXPECT_EQ(links_below(out.path()), 0);
    EXPECT_EQ(read_file(out / "dlink"), "target");
    EXPECT_EQ(read_file(out / "target/f"), "x");
    EXPECT_EQ(reported, (std::vector<std::string>{"dlink", "target/f"}));
  }
}

TEST(RarEngine, HardLinksAreCopiesOfTheirSource) {
  KELVAD_NEED_RAR();
  // `-oh` stores f2 as a reference to f1, with no data of its own.
  TempDir t;
  rar_fixture(t.path(), "seq 1 3000 > f1 && ln f1 f2 && rar a -oh -idq x.rar f1 f2");
  auto e = engine_for(t / "x.rar");
  ASSERT_TRUE(e);
  TempDir out;
  auto s = extract(*e, out.path());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(read_file(out / "f2"), read_file(t / "f1"));
  EXPECT_EQ(std::filesystem::hard_link_count(out / "f2"), 1u) << "a copy, not a link";
  EXPECT_EQ(s->bytes, 2 * std::filesystem::file_size(t / "f1"));

  TempDir alone;
  auto a = extract(*e, alone.path(), {}, std::vector<std::string>{"f2"});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "解压 RAR 失败: Cannot open file source for reference record");
}

TEST(RarEngine, ALinkOrCopyNamingItsOwnMemberLeavesItWhole) {
  KELVAD_NEED_RAR();
  // bigB is stored as a reference to bigA (`-oi` a file copy, `-oh` a hard link), then renamed
  // bigA in its header: a member that names itself as its source.
  TempDir t;
  rar_fixture(t.path(), "head -c 3145728 /dev/urandom > bigA && cp bigA bigB && rar a -oi -idq copy.rar bigA bigB"
                        " && rm bigB && ln bigA bigB && rar a -oh -idq link.rar bigA bigB");
  for (const char* archive : {"copy.rar", "link.rar"}) {
    SCOPED_TRACE(archive);
    test::patch_rar5_name(t / archive, "bigB", "bigA");
    auto e = engine_for(t / archive);
    ASSERT_TRUE(e);
    TempDir out;
    auto s = extract(*e, out.path());
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->files, 2u);
    EXPECT_TRUE(read_file(out / "bigA") == read_file(t / "bigA")) << "the copy is a no-op, not a truncation";
  }
}

TEST(RarEngine, ANameThatFillsTheLibrarysBufferFailsItsMember) {
  KELVAD_NEED_RAR();
  // Two names of 1,256 characters that differ in their last: the library hands both over cut
  // to the same 1,023.
  TempDir t;
  const std::string d(250, 'd');
  const std::string deep = d + "/" + d + "/" + d + "/" + d + "/" + d;
  rar_fixture(t.path(), "mkdir -p " + deep + " && printf A > " + deep + "/a && printf B > " + deep + "/b && rar a -r -idq l.rar " + d);
  auto e = engine_for(t / "l.rar");
  ASSERT_TRUE(e);
  TempDir out;
  auto s = extract(*e, out.path());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), std::string("解压 RAR 失败: ") + std::string(kRarLongNameText));
  EXPECT_TRUE(files_below(out.path()).empty());
}

TEST(RarEngine, FilesTakeTheStoredPermissionsAndTime) {
  KELVAD_NEED_RAR();
  TempDir t;
  rar_fixture(t.path(), "mkdir src && cd src && printf x > plain && printf '#!/bin/sh\\n' > run.sh && printf s > suid"
                        " && chmod 0644 plain && chmod 0755 run.sh && chmod 04775 suid"
                        " && touch -d '2020-01-02 03:04:05.123456789' plain && rar a -idq ../x.rar plain run.sh suid");
  test::write_file(t / "4.rar", test::rar4_archive({{"ro", "r", false, 2, 0x21}, {"rw", "w", false, 2, 0x20}}));
  const mode_t previous = ::umask(027);
  auto restore = [&] { ::umask(previous); };
  struct Case {
    std::string_view archive, file;
    unsigned mode;
  };
  const Case cases[] = {
      {"x.rar", "plain", 0640},
      {"x.rar", "run.sh", 0750},
      {"x.rar", "suid", 0750},  // no set-user-ID, and the umask over the group's write bit
      {"4.rar", "ro", 0440},    // a read-only attribute of another system
      {"4.rar", "rw", 0640},
  };
  for (const char* archive : {"x.rar", "4.rar"}) {
    auto e = engine_for(t / archive);
    ASSERT_TRUE(e);
    auto s = extract(*e, t / "out");
    ASSERT_TRUE(s) << s.error().text();
  }
  restore();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file));
    struct stat st {};
    ASSERT_EQ(::stat((t / ("out/" + std::string(c.file))).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
  struct stat src {}, got {};
  ASSERT_EQ(::stat((t / "src/plain").c_str(), &src), 0);
  ASSERT_EQ(::stat((t / "out/plain").c_str(), &got), 0);
  EXPECT_EQ(got.st_mtim.tv_sec, src.st_mtim.tv_sec);
  EXPECT_EQ(got.st_mtim.tv_nsec, src.st_mtim.tv_nsec / 100 * 100) << "the library gives times in 100 ns";

  // A file that cannot be created keeps the extraction step's template around the system's text.
  TempDir blocked;
  ASSERT_EQ(run("mkdir " + sh_quote(blocked / "plain")), 0);
  auto e = engine_for(t / "x.rar");
  ASSERT_TRUE(e);
  auto s = extract(*e, blocked.path());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "解压 RAR 失败: Is a directory (os error 21)");
}

// The library answers "archive end" where an archive is cut at or between headers, and passes
// over a header whose CRC fails: where quick-open data holds copies of the headers (`-qo+` writes
// them for every file, rar's default for the larger ones), such archives listed and extracted
// "whole". Each damaged one has a byte flipped inside a header, away from its CRC field, and
// nothing recomputed.
TEST(RarEngine, CutArchivesAndDamagedHeadersFailTheTask) {
  KELVAD_NEED_RAR();
  TempDir t;
  rar_fixture(t.path(), "for i in 1 2 3 4 5; do seq 1 $((i * 100)) > f$i; done && rar a -idq x.rar f1 f2 f3 f4 f5"
                        " && rar a -qo+ -idq q.rar f1 f2 f3 && seq 1 30000 > big && rar a -qo+ -idq -m0 -v40k v.rar big"
                        " && printf 'alpha\\n' > a.txt && printf 'zed\\n' > z.txt && rar a -m0 -idq az.rar a.txt z.txt");
  const std::string x = read_file(t / "x.rar");
  const size_t third = x.find("f3") - 30;  // inside the third file header
  const std::string rar4 = test::rar4_archive({{"a", "aaa"}, {"b", "bbb"}});
  const std::string rar4_bare = rar4.substr(0, rar4.size() - 7);  // no end block
  const size_t second4 = rar4_bare.size() - 3 - (7 + 25 + 1);      // b's header: fixed fields, name
  const std::string cut = std::string("读取 RAR 目录失败: ") + std::string(kRarCutText);
  const std::string damaged = "读取 RAR 目录失败: File header damaged";
  const std::string main_damaged = "打开 RAR 失败: Archive header damaged";
  const std::string q = read_file(t / "q.rar");
  const auto headers = test::rar5_headers(q);
  ASSERT_EQ(headers.size(), 6u) << "main, three files, quick-open data, end";
  auto flipped = [](std::string d, size_t at, char bit) {
    d[at] = static_cast<char>(d[at] ^ bit);
    return d;
  };
  // The main header's archive flags: CRC, then one-byte size, type, flags and extra size.
  const size_t archive_flags = headers[0] + 8;
  ASSERT_EQ(q[archive_flags], 0) << "rar writes no archive flags here";
  // One field of z.txt's file header in az.rar set to `value`, its CRC redone: headers the library
  // passes over or takes for a folder, dropping z.txt, or writes empty.
  const std::string az = read_file(t / "az.rar");
  const size_t z = test::rar5_headers(az).at(2);
  const test::Rar5Fields zf = test::rar5_fields(az, z);
  auto set_z = [&](size_t at, unsigned value) {
    std::string d = az;
    d[at] = static_cast<char>(value);
    test::rehash_rar5_header(d, z);
    return d;
  };
  const auto zflags = static_cast<unsigned char>(az[zf.flags]), zfile = static_cast<unsigned char>(az[zf.own]);
  ASSERT_LT(zflags | zfile, 0x80u) << "one-byte flags";
  // A stored member of RAR 4 that is a folder, by its dictionary bits or, before version 2.0, by
  // its DOS attribute alone.
  const auto rar4_folder = [](std::string data, bool bits) {
    test::Rar4Member d{.name = "d", .data = std::move(data), .dir = bits, .host_os = 0};
    if (!bits) {
      d.attr = 0x10;
      d.version = 15;
    }
    return test::rar4_archive({{"a", "1"}, d, {"z", "2"}});
  };
  // A header of a type the format lacks put into az.rar before its header number `before`: one
  // marked to be passed over by a reader that does not know it is a later version's.
  const auto az_headers = test::rar5_headers(az);
  auto insert_az = [&](size_t before, const std::string& header) {
    std::string d = az;
    return d.insert(az_headers.at(before), header);
  };
  const std::string area(300, '\xA5');
  struct Case {
    std::string_view name;
    std::string bytes;
    size_t files;      // files extracted, when whole
    std::string text;  // else the text of both the listing and the extraction
    bool az = false;   // whole, and a.txt and z.txt hold what rar stored
  };
  const Case cases[] = {
      {"RAR 5 a later header typed an encryption header", set_z(zf.type, 4), 0, damaged},
      {"RAR 5 a header of a type the format lacks", set_z(zf.type, 6), 0, damaged},
      {"RAR 5 an unknown type to pass over after the main header", insert_az(1, test::rar5_header(16, 0x04, "abcd")),
       2, "", true},
      {"RAR 5 an unknown type to pass over between files", insert_az(2, test::rar5_header(99, 0x04, "12345678")), 2,
       "", true},
      {"RAR 5 an unknown type to pass over with a data area", insert_az(2, test::rar5_header(42, 0x06, "", "", area)),
       2, "", true},
      {"RAR 5 an unknown type to pass over with an extra area", insert_az(2, test::rar5_header(77, 0x05, "b", "\x02\x07x")),
       2, "", true},
      {"RAR 5 an unknown type not to pass over, with a data area", insert_az(2, test::rar5_header(42, 0x02, "", "", area)),
       0, damaged},
      {"RAR 5 a file going on from a volume before, in no volume", set_z(zf.flags, zflags | 0x08), 0, damaged},
      {"RAR 5 a folder holding data", set_z(zf.own, zfile | 0x01), 0, damaged},
      {"RAR 4 a folder by its dictionary bits holding data", rar4_folder("abcdef", true), 0, damaged},
      {"RAR 4 a folder by its attribute holding data", rar4_folder("abcdef", false), 0, damaged},
      {"RAR 4 an empty folder by its attribute", rar4_folder("", false), 2, ""},
      {"RAR 4 a first volume ending after its main header", test::rar4_archive({}, 0x0111, std::nullopt), 0, damaged},
      {"RAR 5 whole", x, 5, ""},
      {"RAR 5 with bytes after its end", x + std::string(100, 'z'), 5, ""},
      // The library lists nothing when no main header follows the signature.
      {"RAR 5 signature alone", x.substr(0, 8), 0, main_damaged},
      {"RAR 5 first header a file header", q.substr(0, 8) + q.substr(headers[1]), 0, main_damaged},
      {"RAR 4 marker alone", rar4.substr(0, 7), 0, main_damaged},
      {"RAR 4 first block a file header", rar4.substr(0, 7) + rar4.substr(7 + 13), 0, main_damaged},
      {"RAR 4 main header alone, an empty archive", rar4.substr(0, 7 + 13), 0, ""},
      {"RAR 5 cut inside the third header", x.substr(0, third), 0, cut},
      {"RAR 5 without its end header", x.substr(0, x.size() - 8), 0, cut},
      {"RAR 5 cut inside its end header", x.substr(0, x.size() - 3), 0, cut},
      {"RAR 4 whole", rar4, 2, ""},
      {"RAR 4 without its end block, which it may leave out", rar4_bare, 2, ""},
      {"RAR 4 cut inside a header, which the library sees itself", rar4_bare.substr(0, second4 + 4), 0, damaged},
      {"RAR 5 main header damaged (its lock flag)", flipped(q, archive_flags, 0x10), 0, main_damaged},
      {"RAR 5 file header damaged (a letter of its name)", flipped(q, q.find("f2"), 0x20), 0, damaged},
      {"RAR 5 service header damaged (the quick-open data's name)", flipped(q, q.find("QO"), 0x20), 0, damaged},
      {"RAR 5 end header damaged (its flags)", flipped(q, headers[5] + 6, 0x04), 0, damaged},
      {"RAR 4 main header damaged (a reserved byte)", flipped(rar4, 14, 0x01), 0, main_damaged},
      {"RAR 4 file header damaged (its name)", flipped(rar4, rar4.find("bbb") - 1, 0x20), 0, damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const std::string path = t / "c.rar";
    test::write_file(path, c.bytes);
    TempDir out;
    expect_whole_or_failing(path, out.path(), c.files, c.text);
    if (c.az) {
      EXPECT_EQ(read_file(out / "a.txt"), "alpha\n");
      EXPECT_EQ(read_file(out / "z.txt"), "zed\n");
    }
  }

  // A volume set is whole when every volume's headers hold and its last volume ends whole.
  std::vector<std::string> volumes;
  for (const auto& f : files_below(t.path()))
    if (f.starts_with("v.part")) volumes.push_back(f);
  ASSERT_GE(volumes.size(), 3u);
  auto set = engine_for(t / "v.part1.rar");
  ASSERT_TRUE(set);
  ASSERT_TRUE(set->list());
  const std::string second = read_file(t / volumes[1]);
  test::write_file(t / volumes[1], flipped(second, second.find("big"), 0x20));
  auto d = set->list();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), damaged);
  test::write_file(t / volumes[1], second);
  const std::string last = t / volumes.back();
  const std::string whole_last = read_file(last);
  test::write_file(last, whole_last.substr(0, whole_last.size() - 8));
  auto l = set->list();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text(), cut);
}

// Volume sets with one header of one volume changed and its CRC redone. The library opens the
// later volumes itself and parses each one's main header before it says so: every volume must be
// checked as the first one is before the library is given the set, and each one's files against
// the volume before it.
TEST(RarEngine, EveryVolumeIsCheckedAsTheFirstIs) {
  KELVAD_NEED_RAR();
  TempDir t;
  rar_fixture(t.path(), "head -c 30000 /dev/urandom > b.bin && rar a -idq -v10k v.rar b.bin");
  ASSERT_FALSE(std::filesystem::exists(t / "v.part4.rar"));
  const std::string p1 = read_file(t / "v.part1.rar"), p2 = read_file(t / "v.part2.rar");
  const std::string p3 = read_file(t / "v.part3.rar");
  // Volume 2's quick-open locator made a metadata record that names the archive with length 0
  // (an overlong 0): the library reads through a null pointer on it.
  std::string crash = p2;
  const size_t main2 = test::rar5_headers(crash).at(0);
  const size_t record = test::rar5_fields(crash, main2).extra;
  ASSERT_EQ(crash.substr(record, 3), std::string("\x06\x01\x01", 3)) << "a locator record first";
  crash[record + 1] = 2;
  crash.replace(record + 3, 4, "\x80\x80\x80\x00", 4);
  test::rehash_rar5_header(crash, main2);
  // b.bin's header in a volume with header flags cleared: 0x10 goes on into the next volume,
  // 0x08 from the one before.
  auto clear = [](std::string d, unsigned flags) {
    const size_t file = test::rar5_headers(d).at(1);
    const size_t at = test::rar5_fields(d, file).flags;
    d[at] = static_cast<char>(d[at] & ~flags);
    test::rehash_rar5_header(d, file);
    return d;
  };
  // Volume 2's main header no longer saying it is a volume: the library stops there.
  std::string unmarked = p2;
  const size_t archive_flags = test::rar5_fields(unmarked, main2).own;
  unmarked[archive_flags] = static_cast<char>(unmarked[archive_flags] & ~0x01);
  test::rehash_rar5_header(unmarked, main2);
  using Set = std::vector<std::pair<std::string, std::string>>;
  const Set named = {{"v.part1.rar", p1}, {"v.part2.rar", p2}, {"v.part3.rar", p3}};
  auto with = [&](size_t i, std::string bytes) {
    Set s = named;
    s[i].second = std::move(bytes);
    return s;
  };
  // RAR 4, built by hand (rar writes RAR 5 only): big goes on from volume 1 into 2, then s2 and s3.
  const std::string big = test::run_output("seq 1 3000");
  auto rar4_set = [&](uint16_t big_flags, uint16_t second_main = 0x0011) {
    return Set{
        {"v.part1.rar",
         test::rar4_archive({{.name = "big", .data = big.substr(0, 6000), .flags = big_flags, .whole = big}}, 0x0111, 0x4001)},
        {"v.part2.rar",
         test::rar4_archive({{.name = "big", .data = big.substr(6000), .flags = 0x01, .whole = big}, {"s2", "second"}},
                            second_main, 0x4001)},
        {"v.part3.rar", test::rar4_archive({{"s3", "third"}}, 0x0011)},
    };
  };
  const std::string damaged = "读取 RAR 目录失败: File header damaged";
  const std::string main_damaged = "读取 RAR 目录失败: Archive header damaged";
  struct Case {
    std::string_view name;
    Set volumes;       // the first is opened
    size_t files;      // files extracted, when whole
    std::string text;  // else the text of both the listing and the extraction
  };
  const Case cases[] = {
      {"RAR 5 whole", named, 1, ""},
      // The library takes the old scheme's names where the next new one is missing.
      {"RAR 5 renamed to old volume names", {{"v.rar", p1}, {"v.r00", p2}, {"v.r01", p3}}, 1, ""},
      {"RAR 5 volume 2 crashing the library", with(1, crash), 0, main_damaged},
      {"RAR 5 renamed, volume 2 crashing the library", {{"v.rar", p1}, {"v.r00", crash}, {"v.r01", p3}}, 0, main_damaged},
      {"RAR 5 volume 1's part not going on", with(0, clear(p1, 0x10)), 0, damaged},
      {"RAR 5 volume 2's part not going on from volume 1", with(1, clear(p2, 0x08)), 0, damaged},
      {"RAR 5 volume 2 not marked a volume, its end saying one follows", with(1, unmarked), 0, damaged},
      {"RAR 4 whole", rar4_set(0x02), 3, ""},
      {"RAR 4 volume 1's part not going on", rar4_set(0), 0, damaged},
      {"RAR 4 volume 2 not marked a volume, its end saying one follows", rar4_set(0x02, 0x0010), 0, damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempDir d;
    for (const auto& [name, bytes] : c.volumes) test::write_file(d / name, bytes);
    TempDir out;
    expect_whole_or_failing(d / c.volumes[0].first, out.path(), c.files, c.text);
    if (c.text.empty()) {
      EXPECT_TRUE(c.files == 1 ? read_file(out / "b.bin") == read_file(t / "b.bin") : read_file(out / "big") == big);
    }
  }
}

TEST(RarEngine, DamageEndsWithATextNeverACrash) {
  KELVAD_NEED_RAR();
  TempDir t;
  test::make_rar_source(t / "src");
  rar_fixture(t / "src", "rar a -r -idq ../x.rar .");
  const std::string good = read_file(t / "x.rar");
  // Cuts, and flips at fifty places: each must list or fail with a step text, and extract or
  // fail the same way.
  std::vector<std::string> damaged;
  for (size_t cut : {size_t{4}, size_t{8}, size_t{20}, size_t{60}, good.size() / 2, good.size() - 1})
    damaged.push_back(good.substr(0, cut));
  for (size_t at = 8; at < good.size(); at += good.size() / 50) {
    std::string d = good;
    d[at] = static_cast<char>(d[at] ^ 0x5A);
    damaged.push_back(std::move(d));
  }
  size_t failed_extractions = 0;
  const size_t fds_before = open_fds();
  for (size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string path = t / ("d" + std::to_string(i) + ".rar");
    test::write_file(path, damaged[i]);
    auto e = engine_for(path);
    ASSERT_TRUE(e);
    auto l = e->list();
    TempDir out;
    auto s = extract(*e, out.path());
    failed_extractions += s ? 0 : 1;
    for (const Error* err : {l ? nullptr : &l.error(), s ? nullptr : &s.error()}) {
      if (!err) continue;
      EXPECT_TRUE(err->text().starts_with("打开 RAR 失败: ") || err->text().starts_with("读取 RAR 目录失败: ") ||
                  err->text().starts_with("读取 RAR 失败: ") || err->text().starts_with("解压 RAR 失败: "))
          << err->text();
    }
  }
  EXPECT_GE(failed_extractions * 10, damaged.size() * 9) << "nearly all damage is noticed";
  EXPECT_EQ(open_fds(), fds_before) << "every handle is closed on every failure";

  // A flipped data byte of a stored member: its check fails after its bytes were written.
  rar_fixture(t.path(), "head -c 5000 /dev/urandom > blob && rar a -m0 -idq s.rar blob");
  std::string s = read_file(t / "s.rar");
  s[s.size() - 2000] = static_cast<char>(s[s.size() - 2000] ^ 1);
  test::write_file(t / "s.rar", s);
  auto e = engine_for(t / "s.rar");
  ASSERT_TRUE(e);
  TempDir out;
  auto r = extract(*e, out.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "解压 RAR 失败: File CRC error");
  EXPECT_EQ(std::filesystem::file_size(out / "blob"), 5000u) << "the damaged member stays as written";
}

TEST(RarEngine, CancelIsSeenBetweenMembers) {
  KELVAD_NEED_RAR();
  TempDir t;
  rar_fixture(t.path(), "printf 1 > a && printf 2 > b && printf 3 > c && rar a -idq x.rar a b c");
  auto e = engine_for(t / "x.rar");
  ASSERT_TRUE(e);
  auto cancel = make_cancel_flag();
  int reports = 0;
  TempDir out;
  auto s = extract(*e, out.path(), {}, {}, [&](const ExtractProgress&) {
    if (++reports == 2) cancel->store(true);
  }, cancel);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "已取消");
  EXPECT_EQ(s.error().kind(), ErrorKind::Cancelled);
  // Reports made before the listing pass has the totals wait for them, so the cancel may be seen
  // one member or more after b; what is written is always whole members from the start.
  const auto written = files_below(out.path());
  EXPECT_TRUE(written == (std::vector<std::string>{"a", "b"}) || written == (std::vector<std::string>{"a", "b", "c"}))
      << "b was under way and is finished";

  cancel->store(true);
  TempDir before;
  auto early = extract(*e, before.path(), {}, {}, {}, cancel);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "已取消");
  EXPECT_TRUE(test::list_tree(before.path()).empty());
}

TEST(RarCodes, StepDependentAndUnknownCodes) {
  struct Case {
    int code;
    RarStep step;
    std::string_view text;
  };
  const Case cases[] = {
      {12, RarStep::Open, "Archive header damaged"},
      {12, RarStep::Read, "File header damaged"},
      {12, RarStep::Process, "File CRC error"},
      {14, RarStep::Open, "Unknown encryption"},
      {14, RarStep::Process, "Unknown archive format"},
      {15, RarStep::Process, "Could not open next volume"},
      {15, RarStep::Read, "Could not open archive"},
      {24, RarStep::Process, "Wrong password was specified"},
      {25, RarStep::Process, "Dictionary size exceeds the limit allowed for extraction"},
      {99, RarStep::Read, "Unknown result code 99"},
      {-1, RarStep::Open, "Unknown result code -1"},
  };
  for (const auto& c : cases) EXPECT_EQ(rar_code_text(c.code, c.step), c.text) << c.code;
}

TEST(RarNames, WideUnitsThatAreNoScalarValueBecomeReplacementCharacters) {
  const wchar_t units[] = {L'a', static_cast<wchar_t>(0x110000), 0x4E2D, 0, L'z'};
  EXPECT_EQ(from_wide(units, 5), "a\xEF\xBF\xBD中") << "stops at the NUL";
  EXPECT_EQ(from_wide(units, 1), "a") << "and at the limit";
  EXPECT_EQ(to_wide("a\xFF中\xED\xA0\x80"), (std::wstring{L'a', 0xFFFD, 0x4E2D, 0xFFFD, 0xFFFD, 0xFFFD}));
}

// RAR 4 names of Windows are UTF-16, which the library hands over unit by unit: a character
// beyond the Basic Multilingual Plane comes as its two surrogate halves.
TEST(RarNames, SurrogatePairsAreJoinedAndLoneHalvesReplaced) {
  struct Case {
    std::string_view name;
    std::vector<uint32_t> units;
    size_t max;
    std::string text;
  };
  const std::string bad = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"a pair", {0xD835, 0xDC00}, 8, "𝐀"},
      {"pairs among text", {'x', 0xD835, 0xDC00, 0xD835, 0xDC01, '.'}, 8, "x𝐀𝐁."},
      {"the highest pair", {0xDBFF, 0xDFFF}, 8, "\xF4\x8F\xBF\xBF"},
      {"a lone high half", {0xD835, 'a'}, 8, bad + "a"},
      {"a lone low half", {'a', 0xDC00}, 8, "a" + bad},
      {"halves in the wrong order", {0xDC00, 0xD835}, 8, bad + bad},
      {"two high halves, then a low one", {0xD835, 0xD835, 0xDC00}, 8, bad + "𝐀"},
      {"a high half before the NUL", {0xD835, 0, 0xDC00}, 8, bad},
      {"a pair cut by the limit", {0xD835, 0xDC00}, 1, bad},
      {"a unit past U+10FFFF", {0x110000}, 8, bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::vector<wchar_t> units(c.units.begin(), c.units.end());
    units.push_back(0);
    EXPECT_EQ(from_wide(units.data(), c.max), c.text);
  }
}

}  // namespace
}  // namespace kelvad
