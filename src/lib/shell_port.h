// The core's port to its desktop shell: app handle, command calls, managed state. The core owns it;
// every shell implements it, so the arrows run shell -> lib and never back.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine.h"

namespace kelvad::shell {

// Keeps an object's members in the order they were written: the core writes its own objects with
// keys in ascending byte order and the launch request field by field (type, then paths).
using Json = nlohmann::ordered_json;

// One value per type, registered before any window exists and read from any thread afterwards.
class StateStore {
 public:
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    values_[std::type_index(typeid(T))] = std::move(value);
  }
  // The value registered for T; nullptr when none was.
  template <typename T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// Shared by every window of one application.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event to every page listener; callable from any thread, delivered in emission order.
  [[nodiscard]] virtual Result<void> emit(std::string_view event, const Json& payload) = 0;
  // The same with the payload already written as compact JSON text, which the shell hands on
  // as it is: the hot path of progress events, so no JSON value is built or parsed again.
  [[nodiscard]] virtual Result<void> emit_text(std::string_view event, std::string payload) {
    return emit(event, Json::parse(payload, nullptr, false));
  }
  // The label of the window that made the current call ("main").
  virtual std::string window_label() const = 0;
  virtual StateStore& state() = 0;

  // A thread of its own for each job (extractions and compressions).
  virtual void spawn_blocking(std::function<void()> job) = 0;
  // A worker thread for the asynchronous commands.
  virtual void spawn_async(std::function<void()> job) = 0;

  // Shows the item selected in the file manager; answers once the tool has started.
  [[nodiscard]] virtual Result<void> reveal_item(const std::string& path) = 0;
  // Opens the address in the default browser; answers once the tool has started.
  [[nodiscard]] virtual Result<void> open_link(const std::string& url) = 0;
};

// Resolves or rejects exactly once, from any thread.
class Responder {
 public:
  using Sink = std::function<void(bool ok, Json value)>;
  // Takes an answer that is already compact JSON text.
  using TextSink = std::function<void(bool ok, std::string json_text)>;
  Responder() = default;
  explicit Responder(Sink sink, TextSink text_sink = {})
      : state_(std::make_shared<State>(std::move(sink), std::move(text_sink))) {}

  void resolve(Json value) const {
    if (claim()) deliver(true, std::move(value));
  }
  void reject(Json value) const {
    if (claim()) deliver(false, std::move(value));
  }
  // Resolves with a value written as compact JSON text by the core (a large listing); a shell
  // with a text sink passes it to the page without parsing it, any other gets it parsed.
  void resolve_text(std::string json_text) const {
    if (!claim()) return;
    if (state_->text_sink) {
      state_->text_sink(true, std::move(json_text));
    } else {
      deliver(true, Json::parse(json_text, nullptr, false));
    }
  }
  bool answered() const { return state_ && state_->done.load(); }

 private:
  struct State {
    State(Sink s, TextSink t) : sink(std::move(s)), text_sink(std::move(t)) {}
    Sink sink;
    TextSink text_sink;
    std::atomic<bool> done{false};
  };
  // A second answer is a programmer error; the first is kept.
  bool claim() const {
    if (!state_) return false;
    bool expected = false;
    return state_->done.compare_exchange_strong(expected, true);
  }
  void deliver(bool ok, Json value) const {
    if (state_->sink) state_->sink(ok, std::move(value));
  }
  std::shared_ptr<State> state_;
};

using Bytes = std::vector<std::byte>;

struct CommandCall {
  std::string name;
  // A JSON object of arguments by key, or a raw bytes payload.
  std::variant<Json, Bytes> args;
  Responder responder;
  std::shared_ptr<AppHandle> app;
};

// What start-up hands the shell when it builds the application.
struct AppHooks {
  // The core's command handler: every page call the shell does not answer itself.
  std::function<void(CommandCall)> on_command;
  // A selection of one of the application menu's own items, by item id.
  std::function<void(AppHandle&, const std::string& item_id)> on_menu;
  // Runs once the event loop is ready and the window "main" exists; a failure ends start-up.
  std::function<Result<void>(AppHandle&)> setup;
};

// The desktop shell as start-up sees it.
class Shell {
 public:
  virtual ~Shell() = default;
  // Managed state, registered before the application is built.
  virtual StateStore& state() = 0;
  // Builds the application, opens the window "main" and runs the event loop until the user quits.
  // Returns the process exit status, or the error that ended start-up.
  [[nodiscard]] virtual Result<int> run(AppHooks hooks) = 0;
};

}  // namespace kelvad::shell
