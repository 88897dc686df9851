// Event batching into the page's deliver function.
#include "shell/gtk/event_channel.h"

#include <webkit2/webkit2.h>

#include "shell/gtk/main_thread.h"
#include "shell/gtk/script_json.h"

namespace kelvad::shell::gtk {

void EventChannel::attach(WebKitWebView* view) { view_ = view; }

void EventChannel::send(std::string_view event, const Json& payload) {
  std::string item = "[" + script_json(Json(std::string(event))) + "," + script_json(payload) + "]";
  std::lock_guard lock(mu_);
  if (closed_) return;
  queue_.push_back(std::move(item));
  schedule_locked();
}

void EventChannel::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  queue_.clear();
  view_ = nullptr;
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
        (*self)->finished();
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
