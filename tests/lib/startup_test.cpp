// Start-up over the headless shell: managed state, the command handler and the fatal endings.
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "lib/startup.h"
#include "lib/tasks.h"
#include "shell/headless/headless_shell.h"

namespace kelvad::core {
namespace {

using shell::Json;
using shell::headless::HeadlessShell;

TEST(RunApp, RegistersStateAndAnswersCommands) {
  std::string pending, version, unknown;
  bool setup_ran = false;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  AppParts parts;
  parts.args = {"--compress", "/a/./b//", "rel.zip", "-v"};
  parts.make_shell = [&] {
    return std::make_unique<HeadlessShell>([&](HeadlessShell& s) {
      EXPECT_NE(s.state().get<TaskRegistry>(), nullptr);
      pending = s.call("get_pending_launch", Json::object()).value.dump();
      version = s.call("app_version", Json::object()).value.dump();
      unknown = s.call("nope", Json::object()).value.dump();
      return 7;
    });
  };
  parts.build_config = [](shell::Shell&) -> Result<void> { return {}; };
  parts.setup = [&](shell::AppHandle&) -> Result<void> {
    setup_ran = true;
    return {};
  };
  EXPECT_EQ(run_app(std::move(parts)), 7);
  EXPECT_TRUE(setup_ran);
  EXPECT_EQ(pending, R"({"type":"compress","paths":["/a/b",")" + std::string(cwd) + R"(/rel.zip"]})")
      << "the page sees every launch path absolute and cleaned";
  EXPECT_EQ(version, "\"0.4.0\"");
  EXPECT_EQ(unknown, "\"Command nope not found\"");
}

// Local times as the C library gives them now, for a few instants across the year.
std::string local_times() {
  std::string out;
  for (time_t t : {time_t{0}, time_t{1700000000}, time_t{1719000000}, time_t{1735689600}}) {
    struct tm tm {};
    char buf[64];
    ::localtime_r(&t, &tm);
    out += std::string(buf, std::strftime(buf, sizeof buf, "%F %T %z %Z;", &tm));
  }
  return out;
}

TEST(RunApp, NamesTheTimeZoneOnceWithoutChangingLocalTimes) {
  auto start = [] {
    AppParts parts;
    parts.make_shell = [] { return std::make_unique<HeadlessShell>([](HeadlessShell&) { return 0; }); };
    EXPECT_EQ(run_app(std::move(parts)), 0);
  };
  ::unsetenv("TZ");
  ::tzset();
  const std::string before = local_times();
  start();
  ASSERT_NE(std::getenv("TZ"), nullptr);
  EXPECT_STREQ(std::getenv("TZ"), ":/etc/localtime");
  EXPECT_EQ(local_times(), before);

  ::setenv("TZ", "UTC0", 1);
  start();
  EXPECT_STREQ(std::getenv("TZ"), "UTC0") << "a zone the environment names stays";
  ::unsetenv("TZ");
  ::tzset();
}

TEST(RunApp, FatalEndings) {
  struct Case {
    const char* name;
    bool config_fails;
    bool setup_fails;
    const char* message;
  };
  const Case cases[] = {
      {"configuration", true, false, "the generated configuration failed during its creation: broken\n"},
      {"setup hook", false, true, "Failed to setup app: error encountered during setup hook: 菜单失败\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool loop_ran = false;
    AppParts parts;
    parts.make_shell = [&] {
      return std::make_unique<HeadlessShell>([&](HeadlessShell&) {
        loop_ran = true;
        return 0;
      });
    };
    parts.build_config = [&](shell::Shell&) -> Result<void> {
      if (c.config_fails) return fail("broken");
      return {};
    };
    parts.setup = [&](shell::AppHandle&) -> Result<void> {
      if (c.setup_fails) return fail("菜单失败");
      return {};
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_app(std::move(parts)), kFatalExitStatus);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_FALSE(loop_ran);
  }
}

TEST(RunApp, ConfigurationBuildsOnABigStack) {
  size_t stack = 0;
  AppParts parts;
  parts.make_shell = [] { return std::make_unique<HeadlessShell>(); };
  parts.build_config = [&](shell::Shell&) -> Result<void> {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return {};
  };
  EXPECT_EQ(run_app(std::move(parts)), 0);
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

}  // namespace
}  // namespace kelvad::core
