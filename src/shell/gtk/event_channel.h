// Delivery of events to the page: queued from any thread, evaluated in batches on the main loop.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/shell.h"

typedef struct _WebKitWebView WebKitWebView;

namespace kelvad::shell::gtk {

// One script evaluation at a time: the next batch waits for the page to finish the last one, so
// a flood of events batches up instead of queueing thousands of evaluations in the web process.
class EventChannel : public std::enable_shared_from_this<EventChannel> {
 public:
  static constexpr std::size_t kMaxBatchEvents = 4096;
  static constexpr std::size_t kMaxBatchBytes = 1 << 20;

  // Main thread: the view that receives the events; nullptr drops them.
  void attach(WebKitWebView* view);
  // Any thread. Events sent while no page listens are lost, as the page expects.
  void send(std::string_view event, const Json& payload);
  // Main thread: drops what is queued and everything sent later.
  void close();

  std::size_t delivered() const;

 private:
  void schedule_locked();
  void flush();
  void finished();

  mutable std::mutex mu_;
  std::deque<std::string> queue_;
  bool scheduled_ = false;
  bool in_flight_ = false;
  bool closed_ = false;
  std::size_t delivered_ = 0;
  WebKitWebView* view_ = nullptr;  // main thread only
};

}  // namespace kelvad::shell::gtk
