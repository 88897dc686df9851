// Task launches, ids, cancel answers, compress arguments and the exact event texts.
#include <gtest/gtest.h>

#include "harness.h"
#include "support/test_support.h"

namespace kelvad::test {
namespace {

using shell::headless::Event;

std::vector<std::string> texts(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name + " " + e.payload);
  return out;
}

uint64_t launched(const shell::headless::Answer& a) {
  EXPECT_TRUE(a.ok) << a.value.dump();
  return a.ok ? a.value.get<uint64_t>() : 0;
}

TEST(Tasks, ExtractionSendsOneProgressPerReportThenDone) {
  TempDir t;
  Harness h;
  h.engine.entries = {{"d/", 0, 0, true, {}}, {"d/a.txt", 3, 3, false, {}}, {"b", 4, 2, false, {}}};
  auto id = launched(h.call("extract_archive", {{"path", "/x/a.zip"}, {"dest", t / "out/deep"}}));
  EXPECT_TRUE(exists(t / "out/deep")) << "the launch creates the destination with its parents";
  const auto n = std::to_string(id);
  EXPECT_EQ(texts(h.task_events(id)),
            (std::vector<std::string>{
                R"(task-progress {"currentFile":"d/a.txt","filesDone":0,"filesTotal":2,"processedBytes":0,"taskId":)" +
                    n + R"(,"totalBytes":7})",
                R"(task-progress {"currentFile":"b","filesDone":1,"filesTotal":2,"processedBytes":3,"taskId":)" + n +
                    R"(,"totalBytes":7})",
                R"(task-done {"ok":true,"stats":{"bytes":7,"dirs":1,"files":2,"outputDir":")" + t.path() +
                    R"(/out/deep"},"taskId":)" + n + "}",
            }));
}

TEST(Tasks, IdsAreSharedAcrossKindsAndCancelAnswersRegistration) {
  TempDir t;
  Harness h;
  auto a = launched(h.call("extract_archive", {{"path", "a.zip"}, {"dest", t / "o"}, {"selection", nullptr}}));
  auto b = launched(h.call("compress_files", {{"args", {{"sources", Json::array()}, {"dest", t / "c.zip"},
                                                        {"format", "zip"}, {"level", "fast"}}},
                                              {"password", "secret"}}));
  EXPECT_EQ(b, a + 1);
  h.task_events(a);
  h.task_events(b);
  // A refused launch draws no id.
  EXPECT_EQ(h.answer_text("extract_archive", {{"path", "a.zip"}, {"dest", t / "o"}, {"selection", Json::array()}}),
            "err \"未选择任何条目\"");
  EXPECT_EQ(h.answer_text("extract_archive", {{"path", "a.rar"}, {"dest", t / "o"}}), "err \"no engine\"");
  EXPECT_FALSE(exists(t / "never")) << "an engine that fails to open comes before the destination";
  // A destination that cannot be made consumes its id and keeps its registry entry.
  write_file(t / "file", "x");
  EXPECT_EQ(h.answer_text("extract_archive", {{"path", "a.zip"}, {"dest", t / "file"}}),
            "err \"创建目标目录失败: File exists (os error 17)\"");
  EXPECT_EQ(h.answer_text("extract_archive", {{"path", "a.zip"}, {"dest", t / "file/sub"}}),
            "err \"创建目标目录失败: Not a directory (os error 20)\"");
  auto c = launched(h.call("compress_files", {{"args", Json::array({Json::array(), t / "d.7z", "nope", ""})}}));
  EXPECT_EQ(c, b + 3);
  h.task_events(c);

  for (auto id : {a, b, b + 1, b + 2, c}) EXPECT_EQ(h.answer_text("cancel_task", {{"taskId", id}}), "ok true") << id;
  for (uint64_t id : {uint64_t{0}, c + 1000}) {
    EXPECT_EQ(h.answer_text("cancel_task", {{"taskId", id}}), "ok false") << id;
  }
}

TEST(Tasks, CancelEndsTheTaskWithCancelled) {
  TempDir t;
  Harness h;
  h.engine.entries = {{"a", 1, 1, false, {}}, {"b", 1, 1, false, {}}};
  h.engine.wait_for_cancel = true;
  auto id = launched(h.call("extract_archive", {{"path", "a.zip"}, {"dest", t.path()}, {"password", nullptr}}));
  ASSERT_TRUE(h.shell.app()->wait_for_events([](const auto& all) { return !all.empty(); }));
  EXPECT_EQ(h.answer_text("cancel_task", {{"taskId", id}}), "ok true");
  auto events = h.task_events(id);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events.back().payload, R"({"error":"已取消","ok":false,"taskId":)" + std::to_string(id) + "}");
}

TEST(Tasks, CompressFormatIsExact) {
  Harness h;
  for (const char* format : {"ZIP", "7Z", "rar", ""}) {
    SCOPED_TRACE(format);
    auto id = launched(h.call("compress_files", {{"args", {{"sources", {"/nowhere"}}, {"dest", "/nowhere/x"},
                                                           {"format", format}, {"level", "normal"}}}}));
    EXPECT_EQ(texts(h.task_events(id)),
              std::vector<std::string>{R"(task-done {"error":"不支持的压缩格式","ok":false,"taskId":)" +
                                       std::to_string(id) + "}"});
  }
}

TEST(Tasks, ZipLevelIndex) {
  const std::pair<const char*, int> levels[] = {{"fast", 0}, {"normal", 1}, {"max", 2}, {"", 1}, {"MAX", 1}};
  for (auto [level, index] : levels) EXPECT_EQ(core::zip_level_index(level), index) << level;
}

TEST(Tasks, CompressArgsErrors) {
  struct Case {
    const char* name;
    const char* args;
    const char* detail;  // nullptr: accepted
  };
  const Case cases[] = {
      {"object", R"({"sources":["a"],"dest":"d","format":"zip","level":"max","extra":1})", nullptr},
      {"array", R"([["a"],"d","zip","max"])", nullptr},
      {"neither", R"("x")", "invalid type: string \"x\", expected struct CompressArgs"},
      {"null", "null", "invalid type: unit value, expected struct CompressArgs"},
      {"short array", R"([[],"d","zip"])", "invalid length 3, expected struct CompressArgs with 4 elements"},
      {"empty array", "[]", "invalid length 0, expected struct CompressArgs with 4 elements"},
      {"long array", R"([[],"d","zip","max",1])", "invalid length 5, expected fewer elements in array"},
      {"array element before length", R"([[],1,"zip"])", "invalid type: integer `1`, expected a string"},
      {"missing fields in order", R"({"sources":[],"format":"zip"})", "missing field `dest`"},
      {"missing sources first", R"({})", "missing field `sources`"},
      {"sources not a list", R"({"sources":"a","dest":"d","format":"zip","level":"max"})",
       "invalid type: string \"a\", expected a sequence"},
      {"source not a string", R"({"sources":[null],"dest":"d","format":"zip","level":"max"})",
       "invalid type: unit value, expected a string"},
      // Members are read in key order: dest before sources.
      {"key order", R"({"sources":5,"dest":false})", "invalid type: boolean `false`, expected a string"},
      {"type error before missing", R"({"level":[]})", "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = core::read_compress_args(Json::parse(c.args));
    if (!c.detail) {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(read->sources, std::vector<std::string>{"a"});
      EXPECT_EQ(read->dest + read->format + read->level, "dzipmax");
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text(), c.detail);
    }
  }
  Harness h;
  EXPECT_EQ(h.answer_text("compress_files", {{"args", Json::array({Json::array(), "d"})}}),
            "err \"invalid args `args` for command `compress_files`: invalid length 2, expected struct CompressArgs "
            "with 4 elements\"");
  EXPECT_EQ(h.answer_text("compress_files", Json::object()),
            "err \"invalid args `args` for command `compress_files`: command compress_files missing required key "
            "args\"");
  EXPECT_EQ(h.answer_text("compress_files", {{"args", {{"sources", Json::array()}, {"dest", "d"}, {"format", "7z"},
                                                       {"level", "max"}}},
                                             {"password", 1}}),
            "err \"invalid args `password` for command `compress_files`: invalid type: integer `1`, expected a "
            "string\"");
}

// An app whose every thread start fails, as std::thread does when the process has no threads left.
class NoThreadsApp : public shell::headless::HeadlessApp {
 public:
  void spawn_blocking(std::function<void()>) override {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  void spawn_async(std::function<void()> job) override { spawn_blocking(std::move(job)); }
};

TEST(Tasks, AThreadThatCannotStartEndsItsTaskNotTheApp) {
  TempDir t;
  auto app = std::make_shared<NoThreadsApp>();
  core::TaskRegistry registry;
  app->state().manage(std::make_shared<core::EngineOpener>(core::EngineOpener{
      [](const std::string&) -> Result<std::unique_ptr<ArchiveEngine>> { return std::make_unique<ScriptedEngine>(); }}));
  auto extract = core::start_extract(app, registry, "a.zip", t / "out", std::nullopt, std::nullopt);
  ASSERT_TRUE(extract) << extract.error().text();
  auto compress = core::start_compress(app, registry, {{}, t / "c.zip", "zip", "fast"}, std::nullopt);
  const std::string cause = R"x("error":"Resource temporarily unavailable (os error 11)","ok":false,"taskId":)x";
  EXPECT_EQ(texts(app->events()), (std::vector<std::string>{
                                      "task-done {" + cause + std::to_string(*extract) + "}",
                                      "task-done {" + cause + std::to_string(compress) + "}",
                                  }));
  EXPECT_TRUE(registry.cancel(compress)) << "the id stays registered";

  // A command that runs on a worker is refused instead.
  std::string answer;
  core::handle_command({"reveal_path", Json{{"path", "/"}},
                        shell::Responder([&](bool ok, Json v) { answer = (ok ? "ok " : "err ") + v.dump(); }), app});
  EXPECT_EQ(answer, "err \"Resource temporarily unavailable (os error 11)\"");
}

TEST(Tasks, ConcurrentTasksTagTheirOwnEvents) {
  TempDir t;
  Harness h;
  h.engine.entries = {{"a", 1, 1, false, {}}, {"b", 2, 2, false, {}}, {"c", 3, 3, false, {}}};
  std::vector<uint64_t> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(launched(h.call("extract_archive", {{"path", "a.zip"}, {"dest", t / std::to_string(i)}})));
  }
  for (auto id : ids) {
    auto events = h.task_events(id);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events.back().name, "task-done");
  }
}

}  // namespace
}  // namespace kelvad::test
