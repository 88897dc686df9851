// Delivery to the page: call answers and events, queued from any thread, handed over in batches
// on the main loop, in one order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/shell_port.h"

typedef struct _WebKitWebView WebKitWebView;

namespace kelvad::shell::gtk {

// One channel for answers and events, so that the page sees a task start's answer before the
// task's own events. One script evaluation at a time: the next batch waits for the page to
// finish the last one, so a flood of events batches up instead of queueing thousands of
// evaluations in the web process.
class EventChannel : public std::enable_shared_from_this<EventChannel> {
 public:
  static constexpr std::size_t kMaxBatchEvents = 4096;
  static constexpr std::size_t kMaxBatchBytes = 1 << 20;

  // Main thread: the view that receives the events; nullptr drops them.
  void attach(WebKitWebView* view);
  // Any thread. Events sent while no page listens are lost, as the page expects.
  void send(std::string_view event, const Json& payload);
  // The same with the payload already compact JSON text.
  void send_text(std::string_view event, std::string_view payload);
  // Any thread: the answer of the page's call `id`, never held back.
  void answer(std::uint64_t id, bool ok, const Json& value);
  // The same with the value already compact JSON text, handed to the page as it is.
  void answer_text(std::uint64_t id, bool ok, std::string value);
  // Main thread: drops what is queued and everything sent later.
  void close();

  // While a call is being handled, its events wait behind its answer: a task started by the call
  // may report before the call returns. Holds nest.
  void hold();
  void release();

  std::size_t delivered() const;

 private:
  // Items are ",[...]": the batch is the items one after the other, the first comma made "[".
  void enqueue_event(std::string item);
  void enqueue_answer(std::string item);
  void schedule_locked();
  void flush();
  void finished();

  mutable std::mutex mu_;
  std::deque<std::string> queue_;
  std::deque<std::string> held_;
  std::size_t holds_ = 0;
  bool scheduled_ = false;
  bool in_flight_ = false;
  bool closed_ = false;
  std::size_t delivered_ = 0;
  WebKitWebView* view_ = nullptr;  // main thread only
};

// Holds a channel's events for one scope.
class EventHold {
 public:
  explicit EventHold(EventChannel& channel) : channel_(channel) { channel_.hold(); }
  ~EventHold() { channel_.release(); }
  EventHold(const EventHold&) = delete;
  EventHold& operator=(const EventHold&) = delete;

 private:
  EventChannel& channel_;
};

}  // namespace kelvad::shell::gtk
