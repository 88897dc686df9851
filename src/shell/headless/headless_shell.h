// The in-process shell without GTK: for unit tests and the headless driver.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/shell_port.h"

namespace kelvad::shell::headless {

// One emitted event, its payload as the compact text a page would receive.
struct Event {
  std::string name;
  std::string payload;
};

// One answer of a command call as the page would receive it.
struct Answer {
  bool ok = false;
  Json value;
};

// The same answer as the compact JSON text the page would receive.
struct TextAnswer {
  bool ok = false;
  std::string text;
};

class HeadlessApp : public AppHandle {
 public:
  HeadlessApp() = default;
  ~HeadlessApp() override;
  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;

  [[nodiscard]] Result<void> emit(std::string_view event, const Json& payload) override;
  [[nodiscard]] Result<void> emit_text(std::string_view event, std::string payload) override;
  std::string window_label() const override { return "main"; }
  StateStore& state() override { return state_; }
  void spawn_blocking(std::function<void()> job) override { spawn(std::move(job)); }
  void spawn_async(std::function<void()> job) override { spawn(std::move(job)); }
  [[nodiscard]] Result<void> reveal_item(const std::string& path) override;
  [[nodiscard]] Result<void> open_link(const std::string& url) override;

  // Called for every event, in emission order, on the emitting thread (while no other event is
  // delivered). Set it before any task starts. Without `keep_events`, events go to the
  // listener alone and events() stays empty (a driver printing a million of them).
  void set_listener(std::function<void(const Event&)> listener, bool keep_events = true);
  std::vector<Event> events() const;
  // Waits until pred(events) holds; false on timeout.
  bool wait_for_events(const std::function<bool(const std::vector<Event>&)>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Joins every thread started so far, and those they start.
  void join_all();

 private:
  void spawn(std::function<void()> job);
  Result<void> deliver(Event e);

  StateStore state_;
  mutable std::mutex events_mu_;
  std::condition_variable events_cv_;
  std::vector<Event> events_;
  std::function<void(const Event&)> listener_;
  bool keep_events_ = true;
  size_t waiters_ = 0;  // threads in wait_for_events: only they need a wake-up
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;
};

class HeadlessShell : public Shell {
 public:
  // loop stands in for the event loop: run() calls it once setup has succeeded and answers its
  // result as the exit status (0 without one).
  explicit HeadlessShell(std::function<int(HeadlessShell&)> loop = {});

  StateStore& state() override { return app_->state(); }
  [[nodiscard]] Result<int> run(AppHooks hooks) override;

  const std::shared_ptr<HeadlessApp>& app() const { return app_; }
  // Sends one call through the hooks' command handler (or `handler` before run) and waits for
  // its answer.
  Answer call(const std::string& name, std::variant<Json, Bytes> args);
  // The same call with its answer as text, never parsed (a listing of a million entries).
  TextAnswer call_text(const std::string& name, std::variant<Json, Bytes> args);
  void set_handler(std::function<void(CommandCall)> handler) { hooks_.on_command = std::move(handler); }

 private:
  void send(const std::string& name, std::variant<Json, Bytes> args, Responder responder);

  std::function<int(HeadlessShell&)> loop_;
  std::shared_ptr<HeadlessApp> app_;
  AppHooks hooks_;
};

}  // namespace kelvad::shell::headless
