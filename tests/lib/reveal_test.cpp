// reveal_path and open_url with stand-in desktop tools first in PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "harness.h"
#include "shell/platform/platform.h"
#include "support/test_support.h"

namespace kelvad::test {
namespace {

// Puts a folder of stand-in tools in place of PATH for one test; each records its arguments.
class FakeTools {
 public:
  FakeTools() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::mkdir((dir_ / "bin").c_str(), 0777);
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  }
  ~FakeTools() { ::setenv("PATH", old_path_.c_str(), 1); }

  // A tool that writes its arguments, one a line, to <name>.args, then exits with `status`
  // after `linger` seconds.
  void add(const std::string& name, int status = 0, int linger = 0) {
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + sh_quote(dir_ / (name + ".args")) + ".tmp\n/bin/mv " +
                         sh_quote(dir_ / (name + ".args")) + ".tmp " + sh_quote(dir_ / (name + ".args")) + "\n";
    if (linger) script += "/bin/sleep " + std::to_string(linger) + "\n";
    script += "exit " + std::to_string(status) + "\n";
    write_file(dir_ / ("bin/" + name), script);
    ::chmod((dir_ / ("bin/" + name)).c_str(), 0755);
  }
  // The recorded arguments once the tool has run; "" when it has not within the wait.
  std::string args_of(const std::string& name, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      if (exists(dir_ / (name + ".args"))) return read_file(dir_ / (name + ".args"));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string old_path_;
};

const std::chrono::milliseconds kShortWait(300);

TEST(OpenUrl, OnlyHttpAddressesStartTheTool) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://example.org/a?b", true}, {"http://host", true}, {"http://", true},
      {"HTTP://host", false},            {" https://x", false}, {"mailto:a@b", false},
      {"http:/host", false},             {"example.org", false}, {"https:/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    FakeTools tools;
    tools.add("xdg-open");
    Harness h;
    auto a = h.call("open_url", {{"url", c.url}});
    if (c.accepted) {
      EXPECT_TRUE(a.ok);
      EXPECT_EQ(a.value, Json(nullptr));
      EXPECT_EQ(tools.args_of("xdg-open"), std::string(c.url) + "\n");
    } else {
      EXPECT_EQ(a.value, Json("仅允许 http(s) 链接"));
      EXPECT_EQ(tools.args_of("xdg-open", kShortWait), "") << "a refused address starts nothing";
    }
  }
}

TEST(OpenUrl, AnswersOnceStartedWithoutWaiting) {
  FakeTools tools;
  tools.add("xdg-open", 0, 5);
  Harness h;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(h.answer_text("open_url", {{"url", "https://x"}}), "ok null");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(RevealPath, AsksTheFileManagerOverDBus) {
  FakeTools tools;
  tools.add("gdbus");
  tools.add("xdg-open");
  write_file(tools.dir() / "a b%.txt", "x");
  Harness h;
  EXPECT_EQ(h.answer_text("reveal_path", {{"path", tools.dir() / "a b%.txt"}}), "ok null");
  auto args = tools.args_of("gdbus");
  EXPECT_NE(args.find("org.freedesktop.FileManager1.ShowItems\n"), std::string::npos) << args;
  EXPECT_NE(args.find("['" + shell::platform::file_uri(tools.dir().path()) + "/a%20b%25.txt']\n"),
            std::string::npos)
      << args;
  EXPECT_EQ(tools.args_of("xdg-open", kShortWait), "") << "the file manager answered, so no fallback";
}

TEST(RevealPath, FallsBackToOpeningTheFolder) {
  for (bool dbus_fails : {true, false}) {
    SCOPED_TRACE(dbus_fails ? "the D-Bus call fails" : "no D-Bus tool");
    FakeTools tools;
    if (dbus_fails) tools.add("gdbus", 1);
    tools.add("xdg-open");
    ::mkdir((tools.dir() / "sub").c_str(), 0777);
    Harness h;
    EXPECT_EQ(h.answer_text("reveal_path", {{"path", tools.dir() / "sub"}}), "ok null");
    EXPECT_EQ(tools.args_of("xdg-open"), tools.dir().path() + "\n");
  }
}

TEST(RevealPath, RefusesPathsWithoutMetadata) {
  FakeTools tools;
  tools.add("gdbus");
  tools.add("xdg-open");
  ASSERT_EQ(::symlink((tools.dir() / "gone").c_str(), (tools.dir() / "dangling").c_str()), 0);
  Harness h;
  for (const std::string& path : {tools.dir() / "missing", tools.dir() / "dangling", std::string()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(h.answer_text("reveal_path", {{"path", path}}), "err \"路径不存在\"");
  }
  EXPECT_EQ(tools.args_of("gdbus", kShortWait), "");
}

TEST(PlatformTools, MissingToolAnswersTheSystemsText) {
  FakeTools tools;  // an empty PATH folder
  Harness h;
  const std::string missing = "err \"No such file or directory (os error 2)\"";
  EXPECT_EQ(h.answer_text("open_url", {{"url", "https://x"}}), missing);
  EXPECT_EQ(h.answer_text("reveal_path", {{"path", tools.dir().path()}}), missing);
}

TEST(PlatformTools, StartedProgramsAreReapedInTheBackground) {
  std::promise<int> exited;
  auto status = exited.get_future();
  auto pid = shell::platform::start_program({"sh", "-c", "exit 3"}, [&](int st) { exited.set_value(st); });
  ASSERT_TRUE(pid) << pid.error().text();
  ASSERT_EQ(status.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  int st = status.get();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3);
  EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1) << "no zombie is left for anyone else to collect";
}

}  // namespace
}  // namespace kelvad::test
