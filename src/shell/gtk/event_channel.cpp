// Answer and event batching into the page's deliver function.
#include "shell/gtk/event_channel.h"

#include <webkit2/webkit2.h>

#include "lib/json_writer.h"
#include "shell/gtk/guard.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/script_json.h"

namespace kelvad::shell::gtk {

void EventChannel::attach(WebKitWebView* view) { view_ = view; }

void EventChannel::send(std::string_view event, const Json& payload) { send_text(event, script_json(payload)); }

void EventChannel::send_text(std::string_view event, std::string_view payload) {
  std::string item;
  item.reserve(event.size() + payload.size() + 8);
  item += '[';
  core::append_json_string(item, event);
  item += ',';
  item += payload;
  item += ']';
  enqueue_event(std::move(item));
}

void EventChannel::enqueue_event(std::string item) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (holds_ > 0) {
    held_.push_back(std::move(item));
    return;
  }
  queue_.push_back(std::move(item));
  schedule_locked();
}

// An answer is [id, ok, value]; the bridge tells it from an event by its numeric head.
void EventChannel::answer(std::uint64_t id, bool ok, const Json& value) { answer_text(id, ok, script_json(value)); }

void EventChannel::answer_text(std::uint64_t id, bool ok, std::string_view value) {
  std::string item;
  item.reserve(value.size() + 32);
  item += '[';
  core::append_json_uint(item, id);
  item += ok ? ",true," : ",false,";
  item += value;
  item += ']';
  enqueue_answer(std::move(item));
}

void EventChannel::enqueue_answer(std::string item) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  queue_.push_back(std::move(item));
  schedule_locked();
}

void EventChannel::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  queue_.clear();
  held_.clear();
  view_ = nullptr;
}

void EventChannel::hold() {
  std::lock_guard lock(mu_);
  ++holds_;
}

void EventChannel::release() {
  std::lock_guard lock(mu_);
  if (holds_ == 0 || --holds_ > 0) return;
  while (!held_.empty()) {
    if (!closed_) queue_.push_back(std::move(held_.front()));
    held_.pop_front();
  }
  if (!closed_) schedule_locked();
}

std::size_t EventChannel::delivered() const {
  std::lock_guard lock(mu_);
  return delivered_;
}

void EventChannel::schedule_locked() {
  if (scheduled_ || in_flight_ || queue_.empty()) return;
  scheduled_ = true;
  post_to_main([self = shared_from_this()] { self->flush(); });
}

void EventChannel::flush() {
  std::string script = "window.__kelvad_deliver&&window.__kelvad_deliver([";
  {
    std::lock_guard lock(mu_);
    scheduled_ = false;
    if (closed_ || !view_ || queue_.empty()) {
      queue_.clear();
      return;
    }
    std::size_t count = 0;
    while (!queue_.empty() && count < kMaxBatchEvents && script.size() < kMaxBatchBytes) {
      if (count++) script += ',';
      script += queue_.front();
      queue_.pop_front();
    }
    delivered_ += count;
    in_flight_ = true;
  }
  script += "]);";
  auto* keep = new std::shared_ptr<EventChannel>(shared_from_this());
  webkit_web_view_evaluate_javascript(
      view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<std::shared_ptr<EventChannel>*>(data);
        // A page without the bridge (or mid-reload) throws; the events are lost as on any reload.
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
          g_object_unref(v);
        }
        guarded("event delivery", [self] { (*self)->finished(); });
        delete self;
      },
      keep);
}

void EventChannel::finished() {
  std::lock_guard lock(mu_);
  in_flight_ = false;
  schedule_locked();
}

}  // namespace kelvad::shell::gtk
