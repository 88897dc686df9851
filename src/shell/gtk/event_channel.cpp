// Answer and event batching into the page's deliver function.
#include "shell/gtk/event_channel.h"

#include <webkit2/webkit2.h>

#include "shell/gtk/guard.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/script_json.h"

namespace kelvad::shell::gtk {

void EventChannel::attach(WebKitWebView* view) { view_ = view; }

void EventChannel::send(std::string_view event, const Json& payload) {
  std::string item = "[" + script_json(Json(std::string(event))) + "," + script_json(payload) + "]";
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
void EventChannel::answer(std::uint64_t id, bool ok, const Json& value) {
  std::string item = "[" + std::to_string(id) + "," + (ok ? "true," : "false,") + script_json(value) + "]";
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
