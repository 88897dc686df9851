// The TAR-family engine over fixtures made by GNU tar, bsdtar, gzip, bzip2, xz and python3.
#include "engine/tarball/tar_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "engine/detect.h"
#include "tar_fixtures.h"

namespace kelvad {
namespace {

using test::error_of;
using test::extract_all;
using test::kind_of;
using test::make_tar_fixture;
using test::read_file;
using test::run;
using test::sh_quote;
using test::TempDir;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

const char* compress_suffix(const std::string& compress) {
  if (compress == "gzip") return ".gz";
  if (compress == "bzip2") return ".bz2";
  if (compress == "xz") return ".xz";
  return "";
}

std::vector<std::string> names_of(const std::vector<ArchiveEntry>& listing) {
  std::vector<std::string> names;
  for (const auto& e : listing) names.push_back(e.name);
  return names;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

TEST(TarEngine, EveryWriterFormatListsAndExtractsByteIdentically) {
  // Each format stores what it can of one tree: long names past 100 and 255 bytes, links, a
  // FIFO and (as root) a device. Every member must list in the tool's own order and extract
  // as a regular file or folder, data byte-identical.
  struct Case {
    std::string_view name;
    std::string tool;
    std::string create;  // run in src/, writes ../a.tar
    bool long_component, long_path, fifo;
    std::string lister;
  };
  const Case cases[] = {
      {"gnu", "tar", "tar --format=gnu -cf ../a.tar *", true, true, true, "tar -tf"},
      {"posix", "tar", "tar --format=posix -cf ../a.tar *", true, true, true, "tar -tf"},
      {"ustar", "tar", "tar --format=ustar -cf ../a.tar *", false, false, true, "tar -tf"},
      {"v7", "tar", "tar --format=v7 -cf ../a.tar *", false, false, false, "tar -tf"},
      {"bsdtar", "bsdtar", "bsdtar -cf ../a.tar *", true, true, true, "bsdtar -tf"},
  };
  const std::string components_60 = std::string(60, 'p') + "/" + std::string(60, 'q') + "/" + std::string(40, 'r');
  const std::string component_150 = std::string(150, 'c') + ".txt";
  const std::string path_300 = std::string(100, 'x') + "/" + std::string(100, 'y') + "/" + std::string(100, 'z');
  for (const auto& c : cases) {
    if (!test::have_tool(c.tool)) continue;
    for (const std::string compress : {"none", "gzip", "bzip2", "xz"}) {
      // A compressed tar without the "ustar" magic is a single stream (its own test).
      if (c.name == "v7" && compress != "none") continue;
      SCOPED_TRACE(std::string(c.name) + " " + compress);
      TempDir t;
      std::string tree =
          "mkdir -p src/d/sub && cd src && printf 'hello\\n' > d/x && : > d/empty && seq 1 20000 > d/sub/n.txt"
          " && head -c 300000 /dev/urandom > d/r.bin && ln -s x d/link && ln d/x d/hard";
      if (c.fifo) tree += " && mkfifo d/fifo";
      if (c.fifo && geteuid() == 0) tree += " && mknod d/dev c 1 3";
      // v7 has no prefix field: its names stop at 99 bytes.
      const std::string deep = c.fifo ? components_60 : "d/sub/deep";
      tree += " && mkdir -p " + deep.substr(0, deep.rfind('/')) + " && echo deep > " + deep;
      if (c.long_component) tree += " && echo long > " + component_150;
      if (c.long_path) tree += " && mkdir -p " + path_300.substr(0, path_300.rfind('/')) + " && echo far > " + path_300;
      make_tar_fixture(t.path(), tree + " && " + c.create);
      std::string archive = t / "a.tar";
      if (compress != "none") {
        make_tar_fixture(t.path(), compress + " a.tar");
        archive += compress_suffix(compress);
      }

      TarEngine engine(archive, kind_of(compress));
      auto listed = engine.list();
      ASSERT_TRUE(listed) << listed.error().text();
      const auto names = names_of(*listed);
      EXPECT_EQ(names, lines_of(test::run_output(c.lister + " " + sh_quote(archive))));
      for (const auto& e : *listed) {
        if (e.name == "d/r.bin") {
          EXPECT_EQ(e.size, 300000u);
        }
        EXPECT_EQ(e.is_dir, e.name.ends_with('/')) << e.name;
        EXPECT_TRUE(e.modified.has_value()) << e.name;
      }

      auto x = extract_all(archive, kind_of(compress), t / "out");
      ASSERT_TRUE(x.summary) << error_of(x.summary);
      for (const std::string& rel : std::vector<std::string>{"d/x", "d/empty", "d/sub/n.txt", "d/r.bin", deep})
        EXPECT_EQ(read_file(t / ("out/" + rel)), read_file(t / ("src/" + rel))) << rel;
      if (c.long_component) {
        EXPECT_EQ(read_file(t / ("out/" + component_150)), "long\n");
      }
      if (c.long_path) {
        EXPECT_EQ(read_file(t / ("out/" + path_300)), "far\n");
      }
      // Links, FIFOs and devices become plain files; a symbolic link carries no data.
      std::vector<std::string> specials = {"d/link", "d/hard"};
      if (c.fifo) specials.push_back("d/fifo");
      if (c.fifo && geteuid() == 0) specials.push_back("d/dev");
      for (const auto& rel : specials) EXPECT_TRUE(is_regular_file(t / ("out/" + rel))) << rel;
      EXPECT_EQ(read_file(t / "out/d/link"), "");
      EXPECT_EQ(read_file(t / "out/d/hard"), "hello\n") << "the second name, a hard-link member without data, copies the first";
      size_t files = 0, dirs = 0;
      for (const auto& n : names) (n.ends_with('/') ? dirs : files)++;
      EXPECT_EQ(x.summary->files, files);
      EXPECT_EQ(x.summary->dirs, dirs);
      EXPECT_EQ(x.reports.size(), files);
    }
  }
}

TEST(TarEngine, SparseMembersExpandInEveryGnuFormat) {
  struct Case {
    std::string_view name;
    std::string create;
  };
  const Case cases[] = {
      {"old gnu", "tar --format=gnu -S -cf a.tar s"},
      {"pax 0.0", "tar --format=posix --sparse-version=0.0 -S -cf a.tar s"},
      {"pax 0.1", "tar --format=posix --sparse-version=0.1 -S -cf a.tar s"},
      {"pax 1.0", "tar --format=posix --sparse-version=1.0 -S -cf a.tar s"},
      {"pax 1.0 xz", "tar --format=posix --sparse-version=1.0 -S -cJf a.tar.xz s && mv a.tar.xz a.tar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempDir t;
    // Six data regions (more than the four of an old GNU header) and a hole at the end.
    std::string make = "truncate -s 3M s";
    for (int i = 0; i < 6; ++i)
      make += " && head -c 5000 /dev/urandom | dd of=s bs=1 seek=" + std::to_string(i * 400000 + 123) +
              " conv=notrunc status=none";
    make_tar_fixture(t.path(), make + " && " + c.create);
    const ArchiveFormat kind = c.name.ends_with("xz") ? ArchiveFormat::Xz : ArchiveFormat::Tar;
    TarEngine engine(t / "a.tar", kind);
    auto listed = engine.list();
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "s");
    EXPECT_EQ((*listed)[0].size, 3u << 20);
    auto x = extract_all(t / "a.tar", kind, t / "out");
    ASSERT_TRUE(x.summary) << error_of(x.summary);
    EXPECT_EQ(x.summary->bytes, 3u << 20);
    EXPECT_TRUE(read_file(t / "out/s") == read_file(t / "s")) << "expanded data differs";
    struct stat st;
    ASSERT_EQ(::stat((t / "out/s").c_str(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "holes are left unwritten";
  }
}

TEST(TarEngine, ForgedSparseSizeFailsWithoutFillingTheDisk) {
  // An old GNU sparse member of 3 bytes whose real size is 2^62: no data regions but the one,
  // the rest a hole that cannot exist on any file system.
  TempDir t;
  make_tar_fixture(t.path(), "printf abc > s && tar --format=gnu -cf a.tar s");
  test::write_file(t / "make.py",
                   "b = bytearray(open('a.tar','rb').read())\n"
                   "b[156:157] = b'S'\n"
                   "b[386:398] = b'%011o\\0' % 0; b[398:410] = b'%011o\\0' % 3\n"
                   "b[483:495] = b'\\x80' + (1 << 62).to_bytes(11, 'big')\n"
                   "b[148:156] = b' ' * 8; b[148:156] = b'%06o\\0 ' % sum(b[:512])\n"
                   "open('a.tar','wb').write(b)\n");
  make_tar_fixture(t.path(), "python3 make.py");
  TarEngine engine(t / "a.tar", ArchiveFormat::Tar);
  auto listed = engine.list();
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(listed->at(0).size, uint64_t{1} << 62);
  auto x = extract_all(t / "a.tar", ArchiveFormat::Tar, t / "out");
  EXPECT_FALSE(x.summary) << "no file system holds 4 EiB";
  EXPECT_TRUE(error_of(x.summary).ends_with(")")) << error_of(x.summary);
}

TEST(TarEngine, SingleStreamsAreNamedAfterTheFileStem) {
  struct Case {
    std::string_view name;
    std::string make;  // writes `file` from the folder's content
    std::string file;
    ArchiveFormat kind;
    std::string output;
    std::string content;
    std::string_view error;
  };
  const std::string text = "some notes\n", both = "some notes\nsecond\n";
  const std::string two_members = "printf 'first\\n' | gzip > a.gz && printf 'second\\n' | gzip > b.gz";
  const Case cases[] = {
      {"gzip text", "printf 'some notes\\n' > notes.txt && gzip notes.txt", "notes.txt.gz", ArchiveFormat::Gzip,
       "notes.txt", text, ""},
      {"hidden", "printf 'some notes\\n' > .hidden && gzip .hidden", ".hidden.gz", ArchiveFormat::Gzip, ".hidden", text, ""},
      {"empty gzip", ": > e && gzip e", "e.gz", ArchiveFormat::Gzip, "e", "", ""},
      {"junk stem", "printf 'some notes\\n' | gzip > ._a.gz", "._a.gz", ArchiveFormat::Gzip, "._a", text, ""},
      {"two gzip members", "printf 'some notes\\n' | gzip > m.gz && echo second | gzip >> m.gz", "m.gz",
       ArchiveFormat::Gzip, "m", both, ""},
      {"zeros between gzip members", two_members + " && (cat a.gz; head -c 8 /dev/zero; cat b.gz) > pad.txt.gz",
       "pad.txt.gz", ArchiveFormat::Gzip, "pad.txt", "first\nsecond\n", ""},
      {"zeros, then garbage after the last gzip member", two_members + " && (cat a.gz; head -c 8 /dev/zero; echo junk) > g.gz",
       "g.gz", ArchiveFormat::Gzip, "g", "first\n", ""},
      {"bzip2", "printf 'some notes\\n' | bzip2 > data.bz2", "data.bz2", ArchiveFormat::Bzip2, "data", text, ""},
      {"two bzip2 streams", "printf 'some notes\\n' | bzip2 > b.bz2 && echo second | bzip2 >> b.bz2", "b.bz2",
       ArchiveFormat::Bzip2, "b", both, ""},
      {"xz", "printf 'some notes\\n' | xz > data.xz", "data.xz", ArchiveFormat::Xz, "data", text, ""},
      {"xz check none", "printf 'some notes\\n' | xz --check=none > n.xz", "n.xz", ArchiveFormat::Xz, "n", text, ""},
      {"xz check crc32", "printf 'some notes\\n' | xz --check=crc32 > c.xz", "c.xz", ArchiveFormat::Xz, "c", text, ""},
      {"xz check sha256", "printf 'some notes\\n' | xz --check=sha256 > s.xz", "s.xz", ArchiveFormat::Xz, "s", text, ""},
      {"two xz streams", "printf 'some notes\\n' | xz > t.xz && echo second | xz >> t.xz", "t.xz", ArchiveFormat::Xz, "t",
       both, ""},
      {"xz stream padding", "printf 'some notes\\n' | xz > p.xz && head -c 8 /dev/zero >> p.xz", "p.xz", ArchiveFormat::Xz,
       "p", text, ""},
      {"pre-POSIX tar", "echo hi > f && tar --format=v7 -cf old.tar f && gzip old.tar", "old.tar.gz", ArchiveFormat::Gzip,
       "old.tar", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempDir t;
    make_tar_fixture(t.path(), c.make);
    const std::string archive = t / c.file;
    TarEngine engine(archive, c.kind);
    auto listed = engine.list();
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 1u);
    const ArchiveEntry want{c.output, 0, read_file(archive).size(), false, std::nullopt};
    EXPECT_EQ((*listed)[0], want);

    auto x = extract_all(archive, c.kind, t / "out");
    EXPECT_EQ(error_of(x.summary), c.error);
    const std::string written = read_file(t / ("out/" + c.output));
    if (c.name == "pre-POSIX tar") {
      EXPECT_EQ(written, test::run_output("gzip -dc " + sh_quote(archive))) << "the tar itself is the output";
    } else {
      EXPECT_EQ(written, c.content);
    }
    ASSERT_EQ(x.reports.size(), 1u);
    EXPECT_EQ(x.reports[0].current_file, c.output);
    EXPECT_EQ(x.reports[0].files_total, 1u);
    EXPECT_EQ(x.reports[0].files_done + x.reports[0].processed_bytes + x.reports[0].total_bytes, 0u);
    if (x.summary) {
      EXPECT_EQ(x.summary->bytes, written.size());
      EXPECT_EQ(x.summary->files, 1u);
      EXPECT_EQ(x.summary->dirs, 0u);
      EXPECT_EQ(x.summary->output_dir, t / "out");
    }
  }
}

TEST(TarEngine, OpenEngineBuildsItForEachKind) {
  TempDir t;
  make_tar_fixture(t.path(), "echo hi > f && tar -cf a.tar f && gzip -k a.tar && bzip2 -k a.tar && xz -k a.tar");
  const std::pair<std::string, ArchiveFormat> cases[] = {{"a.tar", ArchiveFormat::Tar},
                                                         {"a.tar.gz", ArchiveFormat::Gzip},
                                                         {"a.tar.bz2", ArchiveFormat::Bzip2},
                                                         {"a.tar.xz", ArchiveFormat::Xz}};
  for (const auto& [file, kind] : cases) {
    SCOPED_TRACE(file);
    auto engine = open_engine(t / file);
    ASSERT_TRUE(engine) << engine.error().text();
    EXPECT_EQ((*engine)->kind(), kind);
    auto listed = (*engine)->list();
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "f");
  }
}

TEST(TarEngine, FileStem) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"/a/notes.txt.gz", "notes.txt"}, {"data.xz", "data"}, {"/x/.hidden.gz", ".hidden"},
      {".gz", ".gz"},                   {"a/noext", "noext"}, {"a/..", std::nullopt},
      {"a/", std::nullopt},             {"", std::nullopt},
  };
  for (const auto& [path, stem] : cases) EXPECT_EQ(file_stem(path), stem) << path;
}

TEST(TarEngine, ProgressSelectionJunkAndCancel) {
  TempDir t;
  make_tar_fixture(t.path(),
                   "mkdir -p src/d && cd src && printf 12345 > d/x && printf abc > e.txt && printf j > d/.DS_Store"
                   " && tar --no-recursion -cf ../a.tar d d/x d/.DS_Store e.txt && gzip -k ../a.tar");
  for (const auto& [archive, kind] : {std::pair{t / "a.tar", ArchiveFormat::Tar}, {t / "a.tar.gz", ArchiveFormat::Gzip}}) {
    SCOPED_TRACE(archive);
    TarEngine engine(archive, kind);
    auto listed = engine.list();
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 3u) << "the .DS_Store member is junk";
    EXPECT_EQ((*listed)[0].name, "d/");
    EXPECT_TRUE((*listed)[0].is_dir);
    EXPECT_EQ((*listed)[1].name, "d/x");
    EXPECT_EQ((*listed)[1].size, 5u);
    EXPECT_EQ((*listed)[2].name, "e.txt");

    const std::string all = t / ("all" + std::to_string(static_cast<int>(kind)));
    auto x = extract_all(archive, kind, all);
    ASSERT_TRUE(x.summary) << error_of(x.summary);
    EXPECT_EQ(test::list_tree(all), (std::vector<std::string>{"d/", "d/x", "e.txt"}));
    EXPECT_EQ(x.summary->files, 2u);
    EXPECT_EQ(x.summary->dirs, 1u);
    EXPECT_EQ(x.summary->bytes, 8u);
    ASSERT_EQ(x.reports.size(), 2u);
    EXPECT_EQ(x.reports[0].current_file, "d/x");
    EXPECT_EQ(x.reports[0].total_bytes, 8u);
    EXPECT_EQ(x.reports[0].files_total, 2u);
    EXPECT_EQ(x.reports[0].files_done, 0u);
    EXPECT_EQ(x.reports[1].current_file, "e.txt");
    EXPECT_EQ(x.reports[1].processed_bytes, 5u);
    EXPECT_EQ(x.reports[1].files_done, 1u);

    const std::string some = all + "-sel";
    auto s = extract_all(archive, kind, some, std::vector<std::string>{"e.txt", "d/.DS_Store"});
    ASSERT_TRUE(s.summary) << error_of(s.summary);
    EXPECT_EQ(test::list_tree(some), std::vector<std::string>{"e.txt"});
    EXPECT_EQ(s.reports.at(0).files_total, 1u);
    EXPECT_EQ(s.reports.at(0).total_bytes, 3u);

    auto cancel = make_cancel_flag();
    cancel->store(true);
    auto c = extract_all(archive, kind, all + "-cancel", std::nullopt, cancel);
    EXPECT_EQ(error_of(c.summary), "已取消");
    EXPECT_TRUE(c.reports.empty());
  }
}

TEST(TarEngine, MembersOfTheCurrentFolderAreListedAsWritten) {
  // `tar -C src -czf a.tar.gz .` names its members "./", "./项目资料/", "./项目资料/b", ...: they
  // are listed, selected and written without the "./", and "./" itself is none of them, so that
  // the listing shows one top folder where extraction writes one. "./__MACOSX/" and "./._x" are
  // junk as their plain forms are.
  TempDir t;
  make_tar_fixture(t.path(),
                   "mkdir -p src/项目资料/d src/__MACOSX && echo b > src/项目资料/b && echo c > src/项目资料/d/c"
                   " && echo m > src/__MACOSX/m && echo x > src/项目资料/._b && tar -C src -czf a.tar.gz .");
  TarEngine engine(t / "a.tar.gz", ArchiveFormat::Gzip);
  auto listed = engine.list();
  ASSERT_TRUE(listed) << listed.error().text();
  std::set<std::string> names;
  for (const auto& e : *listed) names.insert(e.name);
  EXPECT_EQ(names, (std::set<std::string>{"项目资料/", "项目资料/b", "项目资料/d/", "项目资料/d/c"}));
  auto x = extract_all(t / "a.tar.gz", ArchiveFormat::Gzip, t / "out");
  ASSERT_TRUE(x.summary) << error_of(x.summary);
  EXPECT_EQ(test::list_tree(t / "out"), (std::vector<std::string>{"项目资料/", "项目资料/b", "项目资料/d/", "项目资料/d/c"}));
  EXPECT_EQ(x.summary->dirs, 2u);
  EXPECT_EQ(x.summary->files, 2u);
  ASSERT_EQ(x.reports.size(), 2u);
  for (const auto& r : x.reports) EXPECT_TRUE(r.current_file.starts_with("项目资料/")) << r.current_file;
  // A selection names members as the listing does.
  auto s = extract_all(t / "a.tar.gz", ArchiveFormat::Gzip, t / "sel", std::vector<std::string>{"项目资料/d"});
  ASSERT_TRUE(s.summary) << error_of(s.summary);
  EXPECT_EQ(test::list_tree(t / "sel"), (std::vector<std::string>{"项目资料/", "项目资料/d/", "项目资料/d/c"}));
}

TEST(TarEngine, CancelledSingleStreamStillCreatesItsFile) {
  TempDir t;
  make_tar_fixture(t.path(), "seq 1 1000 | gzip > n.gz");
  auto cancel = make_cancel_flag();
  cancel->store(true);
  auto x = extract_all(t / "n.gz", ArchiveFormat::Gzip, t / "out", std::nullopt, cancel);
  EXPECT_EQ(error_of(x.summary), "已取消");
  EXPECT_EQ(x.reports.size(), 1u);
  EXPECT_TRUE(is_regular_file(t / "out/n"));
  EXPECT_EQ(read_file(t / "out/n"), "");
}

// python3 tarfile writes the hostile members; the engine lists them and refuses them only
// when it reaches them in extraction, after writing the members before.
TEST(TarEngine, HostileNamesAreListedAndRefusedAtExtraction) {
  struct Case {
    std::string_view member;
    std::string_view error;
    std::string written;  // below dest, when the name is taken as a relative one
    // A leading "./" is how `tar -cf a.tar .` names every member: it is passed over.
  };
  const Case cases[] = {
      {"../x", "包内含非法路径(已拦截,防路径穿越): ../x", ""},
      {"a/../../x", "包内含非法路径(已拦截,防路径穿越): a/../../x", ""},
      {"./a", "", "a"},
      {"/etc/kelvad-x", "", "etc/kelvad-x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.member));
    TempDir t;
    const std::string py =
        "import io, tarfile\n"
        "with tarfile.open('h.tar', 'w', format=tarfile.GNU_FORMAT) as t:\n"
        "    for name in ('first.txt', '" + std::string(c.member) + "'):\n"
        "        i = tarfile.TarInfo(name); i.size = 2\n"
        "        t.addfile(i, io.BytesIO(b'hi'))\n";
    test::write_file(t / "make.py", py);
    make_tar_fixture(t.path(), "python3 make.py");
    TarEngine engine(t / "h.tar", ArchiveFormat::Tar);
    auto listed = engine.list();
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[1].name, c.member == "./a" ? "a" : c.member) << "listed as written";
    ASSERT_EQ(run("mkdir " + sh_quote(t / "out")), 0);
    auto x = extract_all(t / "h.tar", ArchiveFormat::Tar, t / "out/dest");
    EXPECT_EQ(error_of(x.summary), c.error);
    std::vector<std::string> want = {"dest/", "dest/first.txt"};
    if (c.written == "a") want = {"dest/", "dest/a", "dest/first.txt"};
    if (c.written == "etc/kelvad-x") want = {"dest/", "dest/etc/", "dest/etc/kelvad-x", "dest/first.txt"};
    EXPECT_EQ(test::list_tree(t / "out"), want) << "nothing may land outside dest";
  }
}

// a.tar of three members of 100 KiB or more, from src/.
constexpr const char* kThreeMembers =
    "mkdir src && seq 1 30000 > src/a && head -c 100000 /dev/urandom > src/b && seq 5 40000 > src/c"
    " && tar -cf a.tar -C src a b c";

TEST(TarEngine, DamagedArchivesEndWithTheReaderOrDecoderText) {
  // A tree of several members, compressed or not, then cut or patched.
  auto retype = [](char type) {
    return std::string(R"py(python3 -c '
b = bytearray(open("a.tar", "rb").read()); o = 0
while b[o] != ord("c"): o += 512 + (int(b[o + 124:o + 136].strip(b"\0 "), 8) + 511) // 512 * 512
b[o + 156] = ord(")py") + type + R"py("); b[o + 148:o + 156] = b" " * 8; b[o + 148:o + 155] = b"%06o\0" % sum(b[o:o + 512])
open("x", "wb").write(b)')py";
  };
  struct Case {
    std::string_view name;
    std::string damage;  // run in the folder holding a.tar (plain) and its compressed forms
    std::string file;
    ArchiveFormat kind;
    std::string_view error;
  };
  const Case cases[] = {
      {"tar cut in data", "head -c 150000 a.tar > x", "x", ArchiveFormat::Tar, "unexpected EOF during skip"},
      {"tar cut in header", "head -c 100 a.tar > x", "x", ArchiveFormat::Tar, "failed to read entire block"},
      {"bad checksum", "cp a.tar x && printf Z | dd of=x bs=1 seek=3 conv=notrunc status=none", "x", ArchiveFormat::Tar,
       "archive header checksum mismatch"},
      {"gzip cut", "head -c 20000 a.tar.gz > x", "x", ArchiveFormat::Gzip, "incomplete deflate stream"},
      // The byte is flipped, not set: the random member's CRC may hold any value there already.
      {"gzip bad crc",
       "cp a.tar.gz x && python3 -c \"b = bytearray(open('x', 'rb').read()); b[-6] ^= 0xff; open('x', 'wb').write(b)\"",
       "x", ArchiveFormat::Gzip, "corrupt gzip stream does not have a matching checksum"},
      {"gzip bad header", "printf '\\037\\213\\010\\340' > x && cat a.tar >> x", "x", ArchiveFormat::Gzip, "invalid gzip header"},
      {"bzip2 cut", "head -c 20000 a.tar.bz2 > x", "x", ArchiveFormat::Bzip2, "decompression not finished but EOF reached"},
      {"bzip2 flipped", "cp a.tar.bz2 x && printf '\\377\\377\\377\\377' | dd of=x bs=1 seek=5000 conv=notrunc status=none", "x",
       ArchiveFormat::Bzip2, "bzip2: invalid data"},
      {"bzip2 no header", "printf 'BZx' > x && cat a.tar >> x", "x", ArchiveFormat::Bzip2, "bzip2: bz2 header missing"},
      {"xz cut", "head -c 20000 a.tar.xz > x", "x", ArchiveFormat::Xz, "premature eof"},
      {"xz flipped", "cp a.tar.xz x && printf '\\377\\377\\377\\377' | dd of=x bs=1 seek=5000 conv=notrunc status=none", "x",
       ArchiveFormat::Xz, "lzma data error"},
      {"short tarball", "head -c 300 a.tar | gzip > x", "x", ArchiveFormat::Gzip, "failed to read entire block"},
      // The last member's type byte turned into 'g' or 'A' (checksum made again): its data is
      // no records, and no ACL.
      {"member damaged into a global header", retype('g'), "x", ArchiveFormat::Tar, "malformed pax extension record"},
      {"member damaged into a Solaris ACL", retype('A'), "x", ArchiveFormat::Tar, "malformed Solaris ACL header"},
  };
  TempDir t;
  make_tar_fixture(t.path(), std::string(kThreeMembers) + " && gzip -k a.tar && bzip2 -k a.tar && xz -k a.tar");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    make_tar_fixture(t.path(), "rm -rf x out && " + c.damage);
    TarEngine engine(t / c.file, c.kind);
    auto listed = engine.list();
    EXPECT_EQ(listed ? std::string() : listed.error().text(), c.error) << "listing reads on to the trailer too";
    auto x = extract_all(t / c.file, c.kind, t / "out");
    EXPECT_EQ(error_of(x.summary), c.error);
  }
  // A plain tar cut inside a member's data keeps what was there: the member is copied as far
  // as it goes, and the failure comes when the reader moves on.
  make_tar_fixture(t.path(), "rm -rf x out && head -c 150000 a.tar > x");
  auto x = extract_all(t / "x", ArchiveFormat::Tar, t / "out", std::nullopt);
  EXPECT_EQ(error_of(x.summary), "unexpected EOF during skip");
}

TEST(TarEngine, TarballsOverSeveralMembersOrStreamsAreReadWhole) {
  // The tar cut in two at a point inside a member, each part compressed on its own, as gzip,
  // bzip2 and xz concatenate: every member lists and extracts. xz may pad after a stream, and
  // zeros between gzip members are skipped.
  struct Case {
    std::string_view name;
    std::string make;  // writes x from a.tar
    ArchiveFormat kind;
  };
  const std::string halves = "{ head -c 150001 a.tar | $Z; tail -c +150002 a.tar | $Z; } > x";
  const Case cases[] = {
      {"two gzip members", "Z=gzip; " + halves, ArchiveFormat::Gzip},
      {"two gzip members, zeros between",
       "{ head -c 150001 a.tar | gzip; head -c 8 /dev/zero; tail -c +150002 a.tar | gzip; } > x", ArchiveFormat::Gzip},
      {"two bzip2 streams", "Z=bzip2; " + halves, ArchiveFormat::Bzip2},
      {"two xz streams", "Z=xz; " + halves, ArchiveFormat::Xz},
      {"xz stream padding", "{ xz -c a.tar; head -c 8 /dev/zero; } > x", ArchiveFormat::Xz},
  };
  TempDir t;
  make_tar_fixture(t.path(), kThreeMembers);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    make_tar_fixture(t.path(), "rm -rf x out && " + c.make);
    TarEngine engine(t / "x", c.kind);
    auto listed = engine.list();
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(listed->size(), 3u);
    auto x = extract_all(t / "x", c.kind, t / "out");
    ASSERT_TRUE(x.summary) << error_of(x.summary);
    EXPECT_EQ(x.summary->files, 3u);
    for (const std::string f : {"a", "b", "c"})
      EXPECT_TRUE(read_file(t / ("out/" + f)) == read_file(t / ("src/" + f))) << f;
  }
}

// Bytes this process has read from files so far.
uint64_t bytes_read_by_process() {
  std::istringstream io(read_file("/proc/self/io"));
  for (std::string key; io >> key;) {
    uint64_t value = 0;
    io >> value;
    if (key == "rchar:") return value;
  }
  return 0;
}

TEST(TarEngine, AWriteFailureStopsTheCountingPass) {
  // x/f cannot be created (dest/x is a file), and a member of 4 GiB of zeros follows. The
  // counting pass beside the extraction must stop at the failure, not decompress the rest of
  // the archive: together the passes read far less than the archive.
  TempDir t;
  test::write_file(t / "make.py",
                   "import gzip, io, tarfile\n"
                   "def header(name, size):\n"
                   "    i = tarfile.TarInfo(name); i.size = size\n"
                   "    return i.tobuf(tarfile.GNU_FORMAT)\n"
                   "piece = gzip.compress(bytes(64 << 20), 9)\n"
                   "with open('big.tar.gz', 'wb') as out:\n"
                   "    out.write(gzip.compress(header('x/f', 2) + b'hi' + bytes(510) + header('huge', 64 * (64 << 20))))\n"
                   "    for _ in range(64): out.write(piece)\n"
                   "    out.write(gzip.compress(bytes(1024)))\n");
  make_tar_fixture(t.path(), "python3 make.py && mkdir out && echo file > out/x");
  const uint64_t archive_size = read_file(t / "big.tar.gz").size();
  const uint64_t before = bytes_read_by_process();
  auto x = extract_all(t / "big.tar.gz", ArchiveFormat::Gzip, t / "out");
  const uint64_t read = bytes_read_by_process() - before;
  EXPECT_EQ(error_of(x.summary), "Not a directory (os error 20)");
  EXPECT_LT(read, archive_size / 4) << "the archive is " << archive_size << " bytes";
}

TEST(TarEngine, HostileHeadersFailWithoutHugeAllocationOrHang) {
  struct Case {
    std::string_view name;
    std::string python;  // builds h.tar
    std::string_view error;
  };
  const std::string one_member =
      "import io, tarfile\n"
      "def build(fmt, **kw):\n"
      "    b = io.BytesIO()\n"
      "    with tarfile.open(fileobj=b, mode='w', format=fmt) as t:\n"
      "        i = tarfile.TarInfo('f'); i.size = 2\n"
      "        for k, v in kw.items(): setattr(i, k, v)\n"
      "        t.addfile(i, io.BytesIO(b'hi'))\n"
      "    return bytearray(b.getvalue())\n"
      "def rechecksum(h, at=0):\n"
      "    h[at+148:at+156] = b' ' * 8\n"
      "    h[at+148:at+156] = b'%06o\\0 ' % sum(h[at:at+512])\n";
  const Case cases[] = {
      {"2 MiB pax record", one_member + "d = build(tarfile.PAX_FORMAT, pax_headers={'comment': 'x' * (2 << 20)})\n"
                                        "open('h.tar', 'wb').write(d)\n",
       "extension record larger than 1 MiB"},
      {"base-256 size 2^62", one_member + "d = build(tarfile.GNU_FORMAT)\n"
                                          "d[124:136] = b'\\x80' + (1 << 62).to_bytes(11, 'big')\n"
                                          "rechecksum(d)\nopen('h.tar', 'wb').write(d)\n",
       "unexpected EOF during skip"},
      {"base-256 size 2^63", one_member + "d = build(tarfile.GNU_FORMAT)\n"
                                          "d[124:136] = b'\\x80' + (1 << 63).to_bytes(11, 'big')\n"
                                          "rechecksum(d)\nopen('h.tar', 'wb').write(d)\n",
       "invalid number in header field: size"},
      {"size not a number", one_member + "d = build(tarfile.USTAR_FORMAT)\nd[124:136] = b'12x4567\\0    '\n"
                                         "rechecksum(d)\nopen('h.tar', 'wb').write(d)\n",
       "invalid number in header field: size"},
      {"long name without member", one_member + "d = build(tarfile.GNU_FORMAT, name='n' * 200)\n"
                                                "open('h.tar', 'wb').write(d[:1024] + bytes(1024))\n",
       "members found describing a future member but no future member found"},
      {"two long names", one_member + "d = build(tarfile.GNU_FORMAT, name='n' * 200)\n"
                                      "open('h.tar', 'wb').write(d[:1024] + d)\n",
       "two long name entries describing the same member"},
      {"two pax headers", one_member + "d = build(tarfile.PAX_FORMAT, pax_headers={'comment': 'c'})\n"
                                       "open('h.tar', 'wb').write(d[:1024] + d)\n",
       "two pax extensions entries describing the same member"},
      {"pax record cut", one_member + "d = build(tarfile.PAX_FORMAT, pax_headers={'comment': 'x' * 3000})\n"
                                      "open('h.tar', 'wb').write(d[:1500])\n",
       "failed to read extension"},
      {"bad pax record", one_member + "d = build(tarfile.PAX_FORMAT, pax_headers={'comment': 'c'})\n"
                                      "d[512:514] = b'99'\nopen('h.tar', 'wb').write(d)\n",
       "malformed pax extension record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempDir t;
    test::write_file(t / "make.py", c.python);
    make_tar_fixture(t.path(), "python3 make.py && gzip -k h.tar");
    for (const auto& [file, kind] : {std::pair{t / "h.tar", ArchiveFormat::Tar}, {t / "h.tar.gz", ArchiveFormat::Gzip}}) {
      TarEngine engine(file, kind);
      auto listed = engine.list();
      EXPECT_EQ(listed ? std::string() : listed.error().text(), c.error) << file;
      auto x = extract_all(file, kind, t / "out");
      EXPECT_EQ(error_of(x.summary), c.error) << file;
      EXPECT_TRUE(x.reports.empty()) << "the counting pass fails before anything is written";
    }
  }
}

// Makes a git repository with one commit in repo/, away from any configuration of the machine.
constexpr const char* kGitArchive =
    "export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 && git init -q repo && cd repo && git config user.name t && git config user.email t@example.invalid"
    " && mkdir sub && echo a > a.txt && echo b > sub/b.txt && git add . && git commit -qm one";

TEST(TarEngine, MetadataHeadersAreNeitherListedNorWritten) {
  // A pax global header, a GNU volume label and a Solaris ACL header describe the archive or
  // the member after them. Listed as files, they stood beside the project's folder (and broke
  // its single top folder), or failed the extraction of the folder an ACL belongs to.
  struct Case {
    std::string_view name;
    std::string make;  // writes the archive
    std::string file;
    ArchiveFormat kind;
    std::string lister;
  };
  using test::tar_data, test::tar_header;
  // A Solaris ACL as bsdtar reads it: the ACL kind in octal, then the entries.
  const std::string acl_text("01000000\0user::rwx,group::r-x,other::r-x\0", 41);
  const std::string acl = tar_header("proj/", 'A', acl_text.size()) + tar_data(acl_text) +
                          tar_header("proj/", '5', 0) + tar_header("proj/a.txt", '0', 2) + tar_data("a\n") + test::kTarEnd;
  test::TempDir scratch;
  test::write_file(scratch / "acl.tar", acl);
  const Case cases[] = {
      {"git archive", std::string(kGitArchive) + " && git archive --format=tar.gz --prefix=proj/ HEAD > ../a.tgz", "a.tgz",
       ArchiveFormat::Gzip, "tar -tzf"},
      {"git archive, no prefix, plain tar", std::string(kGitArchive) + " && git archive --format=tar HEAD > ../a.tar",
       "a.tar", ArchiveFormat::Tar, "tar -tf"},
      {"python pax global header",
       "mkdir proj && echo a > proj/a.txt && python3 -c \"import tarfile; t = tarfile.open('a.tar', 'w', "
       "format=tarfile.PAX_FORMAT, pax_headers={'comment': 'g'}); t.add('proj'); t.close()\"",
       "a.tar", ArchiveFormat::Tar, "tar -tf"},
      // GNU tar lists the label as a name of its own; bsdtar does not.
      {"GNU volume label", "mkdir proj && echo a > proj/a.txt && tar -V 'label one' -cf a.tar proj", "a.tar",
       ArchiveFormat::Tar, "bsdtar -tf"},
      {"Solaris ACL before a folder", "cp " + sh_quote(scratch / "acl.tar") + " a.tar", "a.tar", ArchiveFormat::Tar,
       "bsdtar -tf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const std::string tool = c.lister.substr(0, c.lister.find(' '));
    if (!test::have_tool(tool) || !test::have_tool("git")) continue;
    TempDir t;
    make_tar_fixture(t.path(), c.make);
    const std::string archive = t / c.file;
    auto listed = TarEngine(archive, c.kind).list();
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(names_of(*listed), lines_of(test::run_output(c.lister + " " + sh_quote(archive))));
    auto x = extract_all(archive, c.kind, t / "out");
    ASSERT_TRUE(x.summary) << error_of(x.summary);
    std::vector<std::string> tree = test::list_tree(t / "out");
    if (c.name == "git archive, no prefix, plain tar") {
      EXPECT_EQ(tree, (std::vector<std::string>{"a.txt", "sub/", "sub/b.txt"}));
    } else {
      for (const auto& p : tree) EXPECT_TRUE(p.starts_with("proj/")) << p << ": the archive holds one folder";
      EXPECT_EQ(read_file(t / "out/proj/a.txt"), "a\n");
    }
    EXPECT_EQ(x.summary->files, x.reports.size());
  }
}

TEST(TarEngine, MembersWithoutDataBecomeFoldersAndEmptyFiles) {
  // Folders, links, devices and FIFOs carry no data, whatever their size field says; reading
  // it as data took the next header for data or failed at the archive's end. Sizes are listed
  // as bsdtar -tv lists them: the data each member carries. A header whose type byte was
  // damaged into old GNU sparse ('S'), its map and real size empty, still carries its data, as
  // in bsdtar; read as a sparse file of size 0, the data was dropped.
  struct Case {
    std::string_view name;
    std::string archive;
    std::string listing;                 // "name size" of each entry, '/' marking folders
    std::vector<std::string> tree;       // what extraction writes
    std::vector<std::string> contents;   // of the files of the tree, in its order
  };
  using test::kGnuMagic, test::kOldMagic, test::kPosixMagic, test::kTarEnd, test::tar_data, test::tar_header;
  const std::string file_f = tar_header("d/f", '0', 2, kOldMagic) + tar_data("hi");
  const std::string z_txt = tar_header("z.txt", '0', 2) + tar_data("z\n") + kTarEnd;
  std::string d90;
  for (int i = 0; d90.size() < 90; ++i) d90 += std::to_string(i) + ",";
  d90.resize(90);
  const Case cases[] = {
      {"old tar, folder of size 1", tar_header("d/", '5', 1, kOldMagic) + file_f + kTarEnd, "d/ 0, d/f 2",
       {"d/", "d/f"}, {"hi"}},
      {"pre-POSIX folder", tar_header("d/", '0', 0, kOldMagic) + file_f + kTarEnd, "d/ 0, d/f 2", {"d/", "d/f"}, {"hi"}},
      {"hard link of size 321",
       file_f + tar_header("d/h", '1', 321, kOldMagic, "d/f") + tar_header("g", '0', 2, kOldMagic) + tar_data("ok") + kTarEnd,
       "d/f 2, d/h 0, g 2", {"d/", "d/f", "d/h", "g"}, {"hi", "hi", "ok"}},
      // A hard link copies what this extraction wrote at its target: what a link before it
      // became, but no folder, nothing later, and not itself truncated.
      {"hard links to hard links", file_f + tar_header("h1", '1', 0, kOldMagic, "d/f") + tar_header("h2", '1', 0, kOldMagic, "h1") + kTarEnd,
       "d/f 2, h1 0, h2 0", {"d/", "d/f", "h1", "h2"}, {"hi", "hi", "hi"}},
      {"hard link to a folder member", tar_header("d/", '5', 0) + file_f + tar_header("h", '1', 0, kPosixMagic, "d") + kTarEnd,
       "d/ 0, d/f 2, h 0", {"d/", "d/f", "h"}, {"hi", ""}},
      {"hard link to a later member", tar_header("h", '1', 0, kPosixMagic, "d/f") + file_f + kTarEnd, "h 0, d/f 2",
       {"d/", "d/f", "h"}, {"hi", ""}},
      {"hard link naming itself", file_f + tar_header("d/f", '1', 0, kPosixMagic, "d/f") + kTarEnd, "d/f 2, d/f 0",
       {"d/", "d/f"}, {"hi"}},
      {"hard link to a root path this extraction wrote",
       tar_header("etc/passwd", '0', 2) + tar_data("pw") + tar_header("h", '1', 0, kPosixMagic, "/etc/passwd") + kTarEnd,
       "etc/passwd 2, h 0", {"etc/", "etc/passwd", "h"}, {"pw", "pw"}},
      {"GNU symbolic link of size 9",
       tar_header("l", '2', 9, kGnuMagic, "d/f") + tar_header("g", '0', 2, kGnuMagic) + tar_data("ok") + kTarEnd, "l 0, g 2",
       {"g", "l"}, {"ok", ""}},
      {"ustar hard link with a body", tar_header("h", '1', 5, kPosixMagic, "x") + tar_data("body!") + kTarEnd, "h 5", {"h"},
       {"body!"}},
      {"one NUL before the size's digits", tar_header("f", '0', std::string("\0" "0000000012\0", 12)) + tar_data("0123456789") + kTarEnd,
       "f 10", {"f"}, {"0123456789"}},
      {"seven NULs before the size's digits, read as 0 as GNU tar reads them",
       tar_header("tmp/f.txt", '0', std::string("\0\0\0\0\0\0\0" "0016\0", 12)) + kTarEnd, "tmp/f.txt 0",
       {"tmp/", "tmp/f.txt"}, {""}},
      {"ustar header damaged into old GNU sparse", tar_header("a.txt", 'S', 90) + tar_data(d90) + z_txt, "a.txt 90, z.txt 2",
       {"a.txt", "z.txt"}, {d90, "z\n"}},
      {"old GNU sparse, map and real size empty", tar_header("a.txt", 'S', 90, kGnuMagic) + tar_data(d90) + z_txt,
       "a.txt 90, z.txt 2", {"a.txt", "z.txt"}, {d90, "z\n"}},
      {"old GNU sparse of real size 100, no map entries",
       test::patch_header(tar_header("a.txt", 'S', 90, kGnuMagic), 483, test::octal12(100)) + tar_data(d90) + z_txt,
       "a.txt 100, z.txt 2", {"a.txt", "z.txt"}, {d90 + std::string(10, '\0'), "z\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempDir t;
    test::write_file(t / "a.tar", c.archive);
    TarEngine engine(t / "a.tar", ArchiveFormat::Tar);
    auto listed = engine.list();
    ASSERT_TRUE(listed) << listed.error().text();
    std::string listing;
    for (const auto& e : *listed) {
      EXPECT_EQ(e.is_dir, e.name.ends_with('/')) << e.name;
      listing += (listing.empty() ? "" : ", ") + e.name + " " + std::to_string(e.size);
    }
    EXPECT_EQ(listing, c.listing);
    auto x = extract_all(t / "a.tar", ArchiveFormat::Tar, t / "out");
    ASSERT_TRUE(x.summary) << error_of(x.summary);
    EXPECT_EQ(test::list_tree(t / "out"), c.tree);
    std::vector<std::string> contents;
    for (const auto& p : c.tree)
      if (!p.ends_with('/')) contents.push_back(read_file(t / ("out/" + p)));
    EXPECT_EQ(contents, c.contents);
    uint64_t bytes = 0;
    for (const auto& s : contents) bytes += s.size();
    EXPECT_EQ(x.summary->bytes, bytes) << "bytes count the data written";
  }
}

// GNU tar, bsdtar and Python's tarfile store the later names of a file with several links as
// hard-link members without data: each becomes a copy of the file it names, never a link, and
// counts the bytes it copied.
TEST(TarEngine, HardLinksAreCopiesOfTheFileTheyName) {
  struct Case {
    std::string tool;
    std::string create;  // run in src/, writes ../x.tar or ../x.tgz; f/hard.txt is a link member
    bool gz;
    bool ordered = true;  // c.txt first, so that f/hard.txt is a hard-link member
  };
  const std::string names = "d/e/c.txt d/hard.txt f/hard.txt";
  auto python = [&](const std::string& mode, const std::string& out) {
    return "python3 -c \"import tarfile\nwith tarfile.open('" + out + "', '" + mode +
           "') as t:\n for n in '" + names + "'.split(): t.add(n)\"";
  };
  const Case cases[] = {
      {"tar", "tar -cf ../x.tar " + names, false},
      {"tar", "tar -czf ../x.tgz " + names, true},
      {"tar", "tar --format=pax -cf ../x.tar " + names, false},
      {"tar", "tar -cf ../x.tar .", false, false},  // every name, link targets too, below "./"
      {"bsdtar", "bsdtar -cf ../x.tar " + names, false},
      {"bsdtar", "bsdtar -czf ../x.tgz " + names, true},
      {"python3", python("w", "../x.tar"), false},
      {"python3", python("w:gz", "../x.tgz"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.create);
    if (!test::have_tool(c.tool)) continue;
    TempDir t;
    make_tar_fixture(t.path(), "mkdir -p src/d/e src/f && head -c 300000 /dev/urandom > src/d/e/c.txt"
                               " && ln src/d/e/c.txt src/d/hard.txt && ln src/d/e/c.txt src/f/hard.txt && cd src && " + c.create);
    const std::string archive = t / (c.gz ? "x.tgz" : "x.tar");
    const ArchiveFormat kind = c.gz ? ArchiveFormat::Gzip : ArchiveFormat::Tar;
    auto x = extract_all(archive, kind, t / "out");
    ASSERT_TRUE(x.summary) << error_of(x.summary);
    const std::string data = read_file(t / "src/d/e/c.txt");
    for (const char* name : {"d/e/c.txt", "d/hard.txt", "f/hard.txt"}) {
      EXPECT_TRUE(read_file(t / ("out/" + std::string(name))) == data) << name;
      EXPECT_EQ(std::filesystem::hard_link_count(t / ("out/" + std::string(name))), 1u) << name << ": a copy, not a link";
    }
    EXPECT_EQ(x.summary->files, 3u);
    EXPECT_EQ(x.summary->bytes, 3 * data.size());
    ASSERT_EQ(x.reports.size(), 3u);
    for (const auto& r : x.reports) EXPECT_LE(r.processed_bytes, r.total_bytes) << r.current_file;
    if (!c.ordered) continue;
    // A link selected without the file it names has nothing to copy.
    auto alone = extract_all(archive, kind, t / "alone", std::vector<std::string>{"f/hard.txt"});
    ASSERT_TRUE(alone.summary) << error_of(alone.summary);
    EXPECT_EQ(test::list_tree(t / "alone"), (std::vector<std::string>{"f/", "f/hard.txt"}));
    EXPECT_EQ(read_file(t / "alone/f/hard.txt"), "");
  }
}

// A hard link copies nothing but a file this extraction wrote: one that names a path outside
// dest, or a file that was there before, becomes an empty file, and no byte of the file it
// names reaches dest.
TEST(TarEngine, HardLinksCopyNothingThisExtractionDidNotWrite) {
  using test::kTarEnd, test::tar_data, test::tar_header;
  const std::string_view targets[] = {"../outside", "/etc/passwd", "etc/passwd", "before", "../../../../../../../../etc/passwd"};
  for (const std::string_view target : targets) {
    SCOPED_TRACE(std::string(target));
    TempDir t;
    make_tar_fixture(t.path(), "mkdir -p out/etc && printf outside > outside && printf passwd > out/etc/passwd"
                               " && printf before > out/before");
    test::write_file(t / "h.tar", tar_header("first.txt", '0', 2) + tar_data("hi") +
                                      tar_header("h", '1', 0, test::kPosixMagic, target) + kTarEnd);
    auto x = extract_all(t / "h.tar", ArchiveFormat::Tar, t / "out");
    ASSERT_TRUE(x.summary) << error_of(x.summary);
    EXPECT_EQ(read_file(t / "out/h"), "");
    EXPECT_EQ(x.summary->bytes, 2u);
    EXPECT_EQ(read_file(t / "outside"), "outside");
    EXPECT_EQ(read_file(t / "out/etc/passwd"), "passwd");
    EXPECT_EQ(read_file(t / "out/before"), "before");
  }
}

TEST(TarEngine, IncrementalArchivesGiveFolders) {
  // GNU tar's incremental form stores each folder as a dumpdir ('D'): a folder whose data lists
  // its names.
  TempDir t;
  make_tar_fixture(t.path(), "mkdir -p in/d/s && echo a > in/d/a && tar -g snap -cf a.tar -C in d");
  auto listed = TarEngine(t / "a.tar", ArchiveFormat::Tar).list();
  ASSERT_TRUE(listed) << listed.error().text();
  for (const auto& e : *listed) EXPECT_EQ(e.is_dir, e.name.ends_with('/')) << e.name;
  EXPECT_EQ(names_of(*listed), lines_of(test::run_output("tar -tf " + sh_quote(t / "a.tar"))));
  auto x = extract_all(t / "a.tar", ArchiveFormat::Tar, t / "out");
  ASSERT_TRUE(x.summary) << error_of(x.summary);
  EXPECT_EQ(test::list_tree(t / "out"), (std::vector<std::string>{"d/", "d/a", "d/s/"}));
  EXPECT_EQ(x.summary->dirs, 2u);
  EXPECT_EQ(x.summary->files, 1u);
}

}  // namespace
}  // namespace kelvad
