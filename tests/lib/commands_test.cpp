// The dispatcher: command names, argument errors in the reader's words, the small commands.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "support/test_support.h"

namespace kelvad::test {
namespace {

// Names are matched exactly: a name that is not a command, a wrongly capitalised one and the empty
// name are all unknown. The error quotes the name as given, so "" yields "Command  not found" with
// two spaces.
TEST(Dispatcher, UnknownNamesAreNotHandled) {
  Harness h;
  for (const char* name : {"list_archive", "Open_archive", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(h.answer_text(name, Json::object()), std::string("err \"Command ") + name + " not found\"");
  }
}

// Each error reads "invalid args `key` for command `name`: " and then the reason. The key is the
// first argument that failed.
TEST(Dispatcher, ArgumentErrorsUseTheReadersWords) {
  struct Case {
    const char* name;
    const char* command;
    const char* args;
    const char* error;
  };
  // Worth noting: extract_archive with {} reports only path, not later keys. 4294967296 is 2^32,
  // one past the u32 maximum. 2.0 is still refused as floating point. 7.25e1 is echoed as 72.5. A
  // mistyped string is echoed with its quotes, backslashes and newline escaped again.
  const Case cases[] = {
      {"missing key", "open_archive", "{}",
       "invalid args `path` for command `open_archive`: command open_archive missing required key path"},
      {"first missing key only", "extract_archive", "{}",
       "invalid args `path` for command `extract_archive`: command extract_archive missing required key path"},
      {"null for a required text", "path_exists", R"({"path":null})",
       "invalid args `path` for command `path_exists`: invalid type: unit value, expected a string"},
      {"string for u32", "cancel_task", R"({"taskId":"7"})",
       "invalid args `taskId` for command `cancel_task`: invalid type: string \"7\", expected u32"},
      {"negative u32", "cancel_task", R"({"taskId":-1})",
       "invalid args `taskId` for command `cancel_task`: invalid value: integer `-1`, expected u32"},
      {"u32 overflow", "cancel_task", R"({"taskId":4294967296})",
       "invalid args `taskId` for command `cancel_task`: invalid value: integer `4294967296`, expected u32"},
      {"fraction for u32", "cancel_task", R"({"taskId":1.5})",
       "invalid args `taskId` for command `cancel_task`: invalid type: floating point `1.5`, expected u32"},
      {"whole float for u32", "cancel_task", R"({"taskId":2.0})",
       "invalid args `taskId` for command `cancel_task`: invalid type: floating point `2.0`, expected u32"},
      {"boolean for text", "is_archive", R"({"path":true})",
       "invalid args `path` for command `is_archive`: invalid type: boolean `true`, expected a string"},
      {"sequence for text", "open_archive", R"({"path":[]})",
       "invalid args `path` for command `open_archive`: invalid type: sequence, expected a string"},
      {"map for text", "open_archive", R"({"path":{}})",
       "invalid args `path` for command `open_archive`: invalid type: map, expected a string"},
      {"string for boolean", "shell_integration_set", R"({"association":"yes","contextMenu":false})",
       "invalid args `association` for command `shell_integration_set`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"second boolean missing", "shell_integration_set", R"({"association":true})",
       "invalid args `contextMenu` for command `shell_integration_set`: command shell_integration_set missing "
       "required key contextMenu"},
      {"optional text mistyped", "extract_archive", R"({"path":"a.zip","dest":"d","password":5})",
       "invalid args `password` for command `extract_archive`: invalid type: integer `5`, expected a string"},
      {"selection not a list", "extract_archive", R"({"path":"a.zip","dest":"d","selection":"a"})",
       "invalid args `selection` for command `extract_archive`: invalid type: string \"a\", expected a sequence"},
      {"selection element", "extract_archive", R"({"path":"a.zip","dest":"d","selection":["a",1]})",
       "invalid args `selection` for command `extract_archive`: invalid type: integer `1`, expected a string"},
      {"escaped string", "open_url", R"({"url":7.25e1})",
       "invalid args `url` for command `open_url`: invalid type: floating point `72.5`, expected a string"},
      {"quotes escaped", "cancel_task", R"({"taskId":"a\"b\\c\nd"})",
       "invalid args `taskId` for command `cancel_task`: invalid type: string \"a\\\"b\\\\c\\nd\", expected u32"},
      {"async command too", "reveal_path", R"({"path":1})",
       "invalid args `path` for command `reveal_path`: invalid type: integer `1`, expected a string"},
  };
  // One harness serves all cases, since argument errors leave no state behind.
  Harness h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = h.call(c.command, Json::parse(c.args));
    EXPECT_FALSE(a.ok);
    // The error reaches the page as a JSON string value, not as plain text.
    EXPECT_EQ(a.value, Json(c.error));
  }
}

// The payload is the two bytes "{}" sent as raw bytes, not JSON. A command that reads page
// arguments names its first one, path, in the error.
TEST(Dispatcher, BytesPayloadNamesTheFirstPageArgument) {
  Harness h;
  shell::Bytes payload{std::byte{'{'}, std::byte{'}'}};
  auto a = h.shell.call("extract_archive", payload);
  EXPECT_EQ(a.value, Json("invalid args `path` for command `extract_archive`: command extract_archive expected a "
                          "value for key path but the IPC call used a bytes payload"));
  // Commands without page arguments do not read the payload.
  EXPECT_EQ(h.shell.call("app_version", payload).value, Json("0.4.0"));
}

TEST(Dispatcher, SmallCommands) {
  Harness h;
  EXPECT_EQ(h.answer_text("app_version", Json::object()), "ok \"0.4.0\"");
  // The answer includes a platform field next to the two flags.
  const std::string integration = R"(ok {"association":false,"contextMenu":false,"platform":"macos"})";
  EXPECT_EQ(h.answer_text("shell_integration_get", Json::object()), integration);
  // Asked twice to show that reading the settings changes nothing.
  EXPECT_EQ(h.answer_text("shell_integration_get", Json::object()), integration);
  const std::string refused =
      "err \"写入注册表失败:Linux 下文件关联由文件管理器管理,请右键点击压缩包,在「打开方式」(或「属性」→「打开方式」)中选择 kelvad 并点击「设为默认」\"";
  // Setting is refused with the same message whichever flag is true, and an extra platform key
  // does not change it.
  EXPECT_EQ(h.answer_text("shell_integration_set", {{"association", true}, {"contextMenu", false}}), refused);
  EXPECT_EQ(h.answer_text("shell_integration_set",
                          {{"association", false}, {"contextMenu", true}, {"platform", "macos"}}),
            refused);
}

// path_exists follows symlinks, so a link counts only when its target exists.
TEST(Dispatcher, PathExistsFollowsLinks) {
  TempDir t;
  write_file(t / "f", "x");
  // "gone" is never created, so this link dangles.
  ASSERT_EQ(::symlink((t / "gone").c_str(), (t / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink((t / "f").c_str(), (t / "link").c_str()), 0);
  Harness h;
  struct Case {
    std::string path;
    bool exists;
  };
  // "f/x" fails because f is a file. The 3-byte "/\0x" would be "/" if cut at the NUL, and "/"
  // exists, so false shows the embedded NUL is not silently dropped.
  const Case cases[] = {{t.path(), true},          {t / "f", true},      {t / "link", true},
                        {t / "dangling", false},   {t / "f/x", false},   {"", false},
                        {std::string("/\0x", 3), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(h.call("path_exists", {{"path", c.path}}).value, Json(c.exists));
  }
}

TEST(Dispatcher, IsArchiveNeedsExtensionAndMagic) {
  // The fixtures come from the external zip and 7zz tools, so the test is skipped when either is
  // absent.
  if (!have_tool("zip") || !have_tool("7zz")) GTEST_SKIP() << "zip and 7zz make the fixtures";
  TempDir t;
  write_file(t / "in/a.txt", "hello");
  // zip -q a.zip a.txt; 7zz a -bso0 s.7z a.txt
  ASSERT_EQ(run("cd " + sh_quote(t / "in") + " && zip -q ../a.zip a.txt && 7zz a -bso0 ../s.7z a.txt"), 0);
  // Copies build mismatches: ZIP bytes named .txt, ZIP bytes named .docx, and 7z bytes named .zip.
  ASSERT_EQ(run("cp " + sh_quote(t / "a.zip") + " " + sh_quote(t / "a.txt") + " && cp " + sh_quote(t / "a.zip") +
                " " + sh_quote(t / "d.docx") + " && cp " + sh_quote(t / "s.7z") + " " + sh_quote(t / "s.zip")),
            0);
  write_file(t / "text.zip", std::string(600, '\x01'));  // no magic, not a tar header
  Harness h;
  struct Case {
    std::string name;
    bool archive;
  };
  // Both checks must pass. a.txt has ZIP bytes but a refused extension. s.zip has 7z bytes under
  // .zip and is accepted. "a.zip\0.zip" would name the existing a.zip if cut at the NUL, yet is
  // refused.
  const Case cases[] = {{"a.zip", true},       {"a.txt", false},       {"s.zip", true},
                        {"d.docx", true},      {"missing.zip", false}, {"text.zip", false},
                        {std::string("a.zip\0.zip", 10), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h.call("is_archive", {{"path", t / c.name}}).value, Json(c.archive));
  }
}

// Without a launch request the answer is null. With one, it is returned the same way on every
// read, and duplicate paths are kept as given.
TEST(Dispatcher, PendingLaunchIsReadNotCleared) {
  Harness none;
  EXPECT_EQ(none.answer_text("get_pending_launch", Json::object()), "ok null");
  Harness h(core::LaunchRequest{core::LaunchAction::Compress7z, {"/x", "/x"}});
  const std::string expected = R"(ok {"type":"compress-7z","paths":["/x","/x"]})";
  EXPECT_EQ(h.answer_text("get_pending_launch", Json::object()), expected);
  EXPECT_EQ(h.answer_text("get_pending_launch", Json::object()), expected);
}

}  // namespace
}  // namespace kelvad::test
