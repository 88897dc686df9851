// kelvad-drive: runs command calls through the dispatcher on the headless shell and prints the
// answers and task events as the page would receive them, one line each.
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json_args.h"
#include "lib/json_writer.h"
#include "lib/startup.h"
#include "shell/headless/headless_shell.h"

namespace {

using kelvad::shell::Json;
using kelvad::shell::headless::Event;
using kelvad::shell::headless::HeadlessShell;

constexpr const char* kUsage =
    "usage: kelvad-drive [--arg A]... [--cancel-after N] [--bytes] COMMAND [JSON_ARGS]\n"
    "       kelvad-drive [--arg A]... [--cancel-after N] --script FILE|-\n";

struct Options {
  std::vector<std::string> launch_args;
  std::optional<long> cancel_after;
  bool bytes = false;
  std::optional<std::string> script;
  std::string command;
  std::string json_args = "{}";
};

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The task id of a task event, read from its text: the key can only appear as a key, since a
// '"' inside a string is always escaped.
uint64_t task_of(const Event& e) {
  constexpr std::string_view kKey = "\"taskId\":";
  size_t at = e.payload.rfind(kKey);
  if (at == std::string::npos) return 0;
  uint64_t id = 0;
  const char* p = e.payload.data() + at + kKey.size();
  std::from_chars(p, e.payload.data() + e.payload.size(), id);
  return id;
}

// Events in arrival order, handed from the emitting threads to the printing one in batches: an
// emitter wakes the printer only for a full batch or an event that is not progress, and the
// printer otherwise lets a short while pass before it takes what has gathered, so a task of
// 100,000 files costs a few hundred wake-ups and takes the emitter's lock as seldom.
class EventQueue {
 public:
  static constexpr size_t kBatch = 512;
  static constexpr auto kLinger = std::chrono::milliseconds(5);

  void push(const Event& e) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      urgent_ = urgent_ || e.name != "task-progress";
      wake = waiting_ && (events_.size() >= kBatch || urgent_);
      if (wake) waiting_ = false;
    }
    if (wake) cv_.notify_one();
  }
  // Moves the queued events to the back of `out` once a batch is full, an event that is not
  // progress is queued or the linger has passed; waits for one when there is none.
  void take_all(std::deque<Event>& out) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return events_.size() >= kBatch || urgent_; };
    waiting_ = true;
    cv_.wait_for(lock, kLinger, ready);
    while (events_.empty()) {
      waiting_ = true;
      cv_.wait_for(lock, kLinger);
    }
    waiting_ = false;
    urgent_ = false;
    if (out.empty()) {
      out.swap(events_);
    } else {
      for (auto& e : events_) out.push_back(std::move(e));
      events_.clear();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  bool waiting_ = false;
  bool urgent_ = false;  // an event that is not progress waits in events_
};

class Driver {
 public:
  Driver(HeadlessShell& shell, std::optional<long> cancel_after) : shell_(shell), cancel_after_(cancel_after) {
    shell_.app()->set_listener([this](const Event& e) { on_event(e); }, false);
  }

  // One call; for a launched task, its events up to its "task-done".
  void run(const std::string& name, std::variant<Json, kelvad::shell::Bytes> args) {
    progress_seen_ = 0;
    auto answer = shell_.call_text(name, std::move(args));
    // Written in three pieces: a listing's answer can be a hundred megabytes.
    const std::string_view head = answer.ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":";
    std::fwrite(head.data(), 1, head.size(), stdout);
    std::fwrite(answer.text.data(), 1, answer.text.size(), stdout);
    print_line("}");
    bool launch = name == "extract_archive" || name == "compress_files";
    if (!answer.ok || !launch) return;
    auto value = Json::parse(answer.text, nullptr, false);
    if (!value.is_number_unsigned()) return;
    auto id = value.get<uint64_t>();
    if (cancel_after_ && *cancel_after_ == 0) cancel(id);
    std::string out;
    for (;;) {
      if (pending_.empty()) queue_.take_all(pending_);
      out.clear();
      bool done = false;
      while (!pending_.empty() && !done) {
        Event& e = pending_.front();
        out += "{\"event\":";
        kelvad::core::append_json_string(out, e.name);
        out += ",\"payload\":";
        out += e.payload;
        out += "}\n";
        done = e.name == "task-done" && task_of(e) == id;
        pending_.pop_front();
      }
      std::fwrite(out.data(), 1, out.size(), stdout);
      std::fflush(stdout);
      if (done) return;
    }
  }

 private:
  void cancel(uint64_t id) { (void)shell_.call("cancel_task", Json{{"taskId", id}}); }

  // Runs on the task's thread inside its emission, so the cancel lands before its next check.
  void on_event(const Event& e) {
    if (e.name == "task-progress" && cancel_after_ && *cancel_after_ > 0 && ++progress_seen_ == *cancel_after_) {
      cancel(task_of(e));
    }
    queue_.push(e);
  }

  HeadlessShell& shell_;
  std::optional<long> cancel_after_;
  std::atomic<long> progress_seen_{0};
  EventQueue queue_;
  std::deque<Event> pending_;  // taken from the queue, not printed yet
};

int run_script(Driver& driver, std::istream& in) {
  int status = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto call = Json::parse(line, nullptr, false);
    if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
      std::fprintf(stderr, "kelvad-drive: not a {\"cmd\":NAME,\"args\":OBJ} line: %s\n", line.c_str());
      status = 2;
      continue;
    }
    driver.run(call["cmd"].get<std::string>(), call.contains("args") ? call["args"] : Json::object());
  }
  return status;
}

int drive(HeadlessShell& shell, const Options& opt) {
  Driver driver(shell, opt.cancel_after);
  int status = 0;
  if (opt.script) {
    if (*opt.script == "-") {
      status = run_script(driver, std::cin);
    } else {
      std::ifstream in(*opt.script);
      if (!in) {
        std::fprintf(stderr, "kelvad-drive: cannot read %s\n", opt.script->c_str());
        return 2;
      }
      status = run_script(driver, in);
    }
  } else if (opt.bytes) {
    kelvad::shell::Bytes payload;
    for (char c : opt.json_args) payload.push_back(static_cast<std::byte>(c));
    driver.run(opt.command, std::move(payload));
  } else {
    auto args = Json::parse(opt.json_args, nullptr, false);
    if (args.is_discarded()) {
      std::fprintf(stderr, "kelvad-drive: JSON_ARGS is not JSON: %s\n", opt.json_args.c_str());
      return 2;
    }
    driver.run(opt.command, std::move(args));
  }
  shell.app()->join_all();
  return status;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options opt;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--arg" && i + 1 < argc) {
      opt.launch_args.emplace_back(argv[++i]);
    } else if (a == "--cancel-after" && i + 1 < argc) {
      char* end = nullptr;
      long n = std::strtol(argv[++i], &end, 10);
      if (*end || n < 0) return std::nullopt;
      opt.cancel_after = n;
    } else if (a == "--bytes") {
      opt.bytes = true;
    } else if (a == "--script" && i + 1 < argc) {
      opt.script = argv[++i];
    } else {
      break;
    }
  }
  if (opt.script) return i == argc ? std::optional(opt) : std::nullopt;
  if (i >= argc || argc - i > 2) return std::nullopt;
  opt.command = argv[i];
  if (i + 1 < argc) opt.json_args = argv[i + 1];
  return opt;
}

}  // namespace

int main(int argc, char** argv) {
  auto opt = parse_options(argc, argv);
  if (!opt) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  kelvad::core::AppParts parts;
  parts.args = opt->launch_args;
  parts.make_shell = [&] {
    return std::make_unique<HeadlessShell>([&](HeadlessShell& shell) { return drive(shell, *opt); });
  };
  return kelvad::core::run_app(std::move(parts));
}
