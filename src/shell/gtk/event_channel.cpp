// Answer and event batching into the page's deliver function.
#include "shell/gtk/event_channel.h"

#include <webkit2/webkit2.h>

#include "lib/json_writer.h"
#include "shell/gtk/guard.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/script_json.h"

namespace kelvad::shell::gtk {

namespace {

// The function body the batch is handed to, as its argument `batch`.
constexpr std::string_view kDeliverCall = "return window.__kelvad_deliver && window.__kelvad_deliver(batch);";

}  // namespace

void EventChannel::attach(WebKitWebView* view) { view_ = view; }

void EventChannel::send(std::string_view event, const Json& payload) { send_text(event, script_json(payload)); }

void EventChannel::send_text(std::string_view event, std::string_view payload) {
  std::string item;
  item.reserve(event.size() + payload.size() + 8);
  item += ",[";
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

// The value's own text becomes the item: a listing of 100 MB is not copied on its way.
void EventChannel::answer_text(std::uint64_t id, bool ok, std::string value) {
  std::string head = ",[";
  core::append_json_uint(head, id);
  head += ok ? ",true," : ",false,";
  value.reserve(value.size() + head.size() + 2);  // room for the batch's closing bracket too
  value.insert(0, head);
  value += ']';
  enqueue_answer(std::move(value));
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

// The batch reaches the page as one string argument that the bridge reads with JSON.parse. Put
// into the script as a literal, a listing of 100,000 entries would be compiled as program text,
// at a cost that grows faster than its size (seconds with no frame drawn).
void EventChannel::flush() {
  auto batch = std::make_unique<std::string>();
  {
    std::lock_guard lock(mu_);
    scheduled_ = false;
    if (closed_ || !view_ || queue_.empty()) {
      queue_.clear();
      return;
    }
    // The first item's text becomes the batch: its leading comma turns into the opening bracket.
    *batch = std::move(queue_.front());
    queue_.pop_front();
    (*batch)[0] = '[';
    std::size_t count = 1;
    while (!queue_.empty() && count < kMaxBatchEvents && batch->size() < kMaxBatchBytes) {
      *batch += queue_.front();
      queue_.pop_front();
      ++count;
    }
    delivered_ += count;
    in_flight_ = true;
  }
  *batch += ']';
  // Held as it is: the serialisers write UTF-8 only (bytes that are not become U+FFFD), and the
  // string's own terminating NUL ends the serialised GVariant string.
  GBytes* bytes = g_bytes_new_with_free_func(batch->data(), batch->size() + 1,
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, batch.get());
  batch.release();
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "batch", g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE));
  g_bytes_unref(bytes);
  // WebKit copies the arguments before it returns and takes no reference of its own.
  GVariant* args = g_variant_ref_sink(g_variant_builder_end(&builder));
  auto* keep = new std::shared_ptr<EventChannel>(shared_from_this());
  webkit_web_view_call_async_javascript_function(
      view_, kDeliverCall.data(), static_cast<gssize>(kDeliverCall.size()), args, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<std::shared_ptr<EventChannel>*>(data);
        // A page without the bridge (or mid-reload) throws; the events are lost as on any reload.
        if (JSCValue* v =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
          g_object_unref(v);
        }
        guarded("event delivery", [self] { (*self)->finished(); });
        delete self;
      },
      keep);
  g_variant_unref(args);
}

void EventChannel::finished() {
  std::lock_guard lock(mu_);
  in_flight_ = false;
  schedule_locked();
}

}  // namespace kelvad::shell::gtk
