// The summary and an extraction through the dispatcher on archives made by zip(1) and tar(1).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "support/test_support.h"

namespace kelvad::test {
namespace {

class RealZip : public testing::Test {
 protected:
  void SetUp() override {
    if (!have_tool("zip")) GTEST_SKIP() << "zip makes the fixtures";
    write_file(t / "in/a/x.txt", "hello");
    write_file(t / "in/a/y/z.txt", "world!");
    write_file(t / "in/x.txt", "1");
    write_file(t / "in/y.txt", "22");
    ::mkdir((t / "x").c_str(), 0777);
    // zip -qr ../x/a.zip a; zip -q ../x/b.zip x.txt y.txt
    ASSERT_EQ(run("cd " + sh_quote(t / "in") + " && zip -qr ../x/a.zip a && zip -q ../x/b.zip x.txt y.txt"), 0);
  }
  TempDir t;
  Harness h{std::nullopt, true};
};

TEST_F(RealZip, SummaryOfOneTopFolderAndOfLooseFiles) {
  auto a = h.call("open_archive", {{"path", t / "x/a.zip"}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  std::vector<std::string> names;
  for (const auto& e : a.value["entries"]) names.push_back(e["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"a/", "a/x.txt", "a/y/", "a/y/z.txt"}));
  EXPECT_EQ(a.value["format"], "ZIP");
  EXPECT_EQ(a.value["fileCount"], 2);
  EXPECT_EQ(a.value["totalUnpacked"], 11);
  EXPECT_EQ(a.value["singleTopDir"], true);
  EXPECT_EQ(a.value["suggestedDir"], t / "x");

  auto b = h.call("open_archive", {{"path", t / "x/b.zip"}});
  ASSERT_TRUE(b.ok) << b.value.dump();
  EXPECT_EQ(b.value["singleTopDir"], false);
  EXPECT_EQ(b.value["suggestedDir"], t / "x/b");
  const auto& first = b.value["entries"][0];
  EXPECT_TRUE(first["modified"].is_number_unsigned());
  EXPECT_EQ(first.dump(),
            R"({"compressed_size":1,"is_dir":false,"modified":)" + first["modified"].dump() + R"(,"name":"x.txt","size":1})");
}

TEST_F(RealZip, ExtractionWritesTheFilesAndReportsThem) {
  auto a = h.call("extract_archive", {{"path", t / "x/a.zip"}, {"dest", t / "out"}, {"password", nullptr}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  auto events = h.task_events(a.value.get<uint64_t>());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "task-done");
  EXPECT_NE(events.back().payload.find(R"("ok":true,"stats":{"bytes":11,"dirs":2,"files":2,"outputDir":")" + t.path() +
                                       "/out\"}"),
            std::string::npos)
      << events.back().payload;
  for (size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].name, "task-progress");
  EXPECT_EQ(read_file(t / "out/a/y/z.txt"), "world!");
  EXPECT_EQ(read_file(t / "out/a/x.txt"), "hello");
}

TEST_F(RealZip, WhatIsNotARegularFileIsRefusedWithoutBlocking) {
  // A pipe named like an archive used to freeze the window: opening it waited for a writer.
  ASSERT_EQ(::mkfifo((t / "x/pipe.zip").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("pipe.zip", (t / "x/to-pipe.zip").c_str()), 0);
  ASSERT_EQ(::mkdir((t / "x/folder.zip").c_str(), 0777), 0);
  struct Case {
    std::string path, text;
  } cases[] = {
      {t / "x/pipe.zip", "不是普通文件"},
      {t / "x/to-pipe.zip", "不是普通文件"},
      {t / "x/folder.zip", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(h.answer_text("is_archive", {{"path", c.path}}), "ok false");
    EXPECT_EQ(h.answer_text("open_archive", {{"path", c.path}}), "err \"" + c.text + "\"");
    EXPECT_EQ(h.answer_text("extract_archive", {{"path", c.path}, {"dest", t / "out"}}), "err \"" + c.text + "\"");
  }
  EXPECT_EQ(h.answer_text("is_archive", {{"path", t / "x/a.zip"}}), "ok true");
}

// `tar czf x.tar.gz .` stores every name under "./", and bsdtar does in each format it writes:
// the summary must describe what is written, so loose files are not one top folder "." poured
// into the archive's own folder, while "./top" is the one top folder it is.
TEST(RealTar, SummaryOfAnArchiveOfTheCurrentFolder) {
  struct Case {
    std::string_view program;
    std::string command;  // run in in/, writes ../x/<archive>
    std::string archive;
    bool single_top;
  };
  const Case cases[] = {
      {"tar", "tar czf ../x/dot.tar.gz .", "dot.tar.gz", false},
      {"bsdtar", "bsdtar -a -cf ../x/dot.zip .", "dot.zip", false},
      {"bsdtar", "bsdtar -cf ../x/dot.7z --format 7zip .", "dot.7z", false},
      {"bsdtar", "bsdtar -a -cf ../x/top.zip ./\xE9\xA1\xB9\xE7\x9B\xAE", "top.zip", true},
      {"bsdtar", "bsdtar -cf ../x/top.7z --format 7zip ./\xE9\xA1\xB9\xE7\x9B\xAE", "top.7z", true},
  };
  TempDir t;
  Harness h{std::nullopt, true};
  write_file(t / "in/x.txt", "1");
  write_file(t / "in/\xE9\xA1\xB9\xE7\x9B\xAE/y.txt", "22");
  ::mkdir((t / "x").c_str(), 0777);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    if (!have_tool(std::string(c.program))) GTEST_SKIP() << c.program << " makes the fixtures";
    ASSERT_EQ(run("cd " + sh_quote(t / "in") + " && " + c.command), 0);
    auto a = h.call("open_archive", {{"path", t / ("x/" + c.archive)}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    for (const auto& e : a.value["entries"]) {
      const auto name = e["name"].get<std::string>();
      EXPECT_FALSE(name == "." || name == "./" || name.starts_with("./")) << name;
    }
    EXPECT_EQ(a.value["fileCount"], c.single_top ? 1 : 2);
    EXPECT_EQ(a.value["singleTopDir"], c.single_top);
    const std::string stem = c.archive.substr(0, c.archive.find('.'));
    EXPECT_EQ(a.value["suggestedDir"], c.single_top ? t / "x" : t / ("x/" + stem + (c.archive.ends_with(".tar.gz") ? ".tar" : "")));
  }
}

}  // namespace
}  // namespace kelvad::test
