// Headless shell: events captured in memory, a thread per job, platform services for real.
#include "shell/headless/headless_shell.h"

#include <future>

#include "lib/startup.h"
#include "shell/platform/platform.h"

namespace kelvad::shell::headless {

namespace {

// The page's text of a value: compact, invalid UTF-8 replaced.
std::string page_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

HeadlessApp::~HeadlessApp() {
  // The last reference may go on one of our own threads; that one cannot join itself.
  std::lock_guard lock(threads_mu_);
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    // The last reference to the app can be dropped inside one of its own jobs; joining the current
    // thread would throw, so that one is detached.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

Result<void> HeadlessApp::emit(std::string_view event, const Json& payload) {
  // The payload is serialised once, so the listener and events() see the same text a page would
  // get.
  return deliver(Event{std::string(event), page_text(payload)});
}

Result<void> HeadlessApp::emit_text(std::string_view event, std::string payload) {
  return deliver(Event{std::string(event), std::move(payload)});
}

Result<void> HeadlessApp::deliver(Event e) {
  bool wake = false;
  {
    std::lock_guard lock(events_mu_);
    // The listener runs under events_mu_, which is what keeps events one at a time and in order;
    // it must not emit itself, since the mutex is not recursive.
    if (listener_) listener_(e);
    if (keep_events_) events_.push_back(std::move(e));
    // waiters_ is read under the lock so a waiter that has just counted itself is never missed;
    // the notify happens after release.
    wake = waiters_ > 0;
  }
  if (wake) events_cv_.notify_all();
  return {};
}

Result<void> HeadlessApp::reveal_item(const std::string& path) { return platform::reveal_item(path); }
Result<void> HeadlessApp::open_link(const std::string& url) { return platform::open_link(url); }

void HeadlessApp::set_listener(std::function<void(const Event&)> listener, bool keep_events) {
  std::lock_guard lock(events_mu_);
  listener_ = std::move(listener);
  keep_events_ = keep_events;
}

std::vector<Event> HeadlessApp::events() const {
  std::lock_guard lock(events_mu_);
  return events_;
}

bool HeadlessApp::wait_for_events(const std::function<bool(const std::vector<Event>&)>& pred,
                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(events_mu_);
  ++waiters_;
  // The predicate is checked first and again on each wake-up under the lock, so events already
  // present return true without waiting.
  bool met = events_cv_.wait_for(lock, timeout, [&] { return pred(events_); });
  --waiters_;
  return met;
}

void HeadlessApp::spawn(std::function<void()> job) {
  std::lock_guard lock(threads_mu_);
  // The thread starts at once; it is only joined by join_all or the destructor.
  threads_.emplace_back(std::move(job));
}

void HeadlessApp::join_all() {
  // Jobs may spawn further jobs while being joined, so the list is swapped out under the lock and
  // joined outside it, repeating until a swap finds nothing.
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard lock(threads_mu_);
      batch.swap(threads_);
    }
    if (batch.empty()) return;
    for (auto& t : batch) {
      if (t.joinable()) t.join();
    }
  }
}

HeadlessShell::HeadlessShell(std::function<int(HeadlessShell&)> loop)
    : loop_(std::move(loop)), app_(std::make_shared<HeadlessApp>()) {}

Result<int> HeadlessShell::run(AppHooks hooks) {
  hooks_ = std::move(hooks);
  if (hooks_.setup) {
    // A failing setup ends run with the setup message and the loop is never called.
    if (auto done = hooks_.setup(*app_); !done) return fail(core::setup_failed_message(done.error().text()));
  }
  return loop_ ? loop_(*this) : 0;
}

void HeadlessShell::send(const std::string& name, std::variant<Json, Bytes> args, Responder responder) {
  CommandCall call{name, std::move(args), responder, app_};
  if (hooks_.on_command) {
    hooks_.on_command(std::move(call));
  } else {
    // Without a handler the call is answered with a rejection instead of left pending.
    responder.reject(Json("no command handler"));
  }
}

Answer HeadlessShell::call(const std::string& name, std::variant<Json, Bytes> args) {
  auto answer = std::make_shared<std::promise<Answer>>();
  auto done = answer->get_future();
  // The promise is shared because the responder may be copied and answered on another thread;
  // get() blocks until one answer is set.
  send(name, std::move(args), Responder([answer](bool ok, Json value) { answer->set_value(Answer{ok, std::move(value)}); }));
  return done.get();
}

TextAnswer HeadlessShell::call_text(const std::string& name, std::variant<Json, Bytes> args) {
  auto answer = std::make_shared<std::promise<TextAnswer>>();
  auto done = answer->get_future();
  send(name, std::move(args),
       Responder([answer](bool ok, Json value) { answer->set_value(TextAnswer{ok, page_text(value)}); },
                 [answer](bool ok, std::string text) { answer->set_value(TextAnswer{ok, std::move(text)}); }));
  return done.get();
}

}  // namespace kelvad::shell::headless
