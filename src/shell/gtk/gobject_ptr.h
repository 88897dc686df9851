// Owning handles for GObjects and other reference-counted GLib values.
#pragma once

#include <glib-object.h>

#include <utility>

namespace kelvad::shell::gtk {

// Holds one reference; copy is deleted so that ownership stays visible.
template <typename T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  // Takes over a reference the caller owns (a "transfer full" return value).
  explicit GObjectPtr(T* owned) : p_(owned) {}
  static GObjectPtr ref(T* borrowed) { return GObjectPtr(borrowed ? static_cast<T*>(g_object_ref(borrowed)) : nullptr); }
  ~GObjectPtr() { reset(); }
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  GObjectPtr(GObjectPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  void reset() {
    if (p_) g_object_unref(std::exchange(p_, nullptr));
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A GError that frees itself.
class GErrorHolder {
 public:
  GErrorHolder() = default;
  ~GErrorHolder() {
    if (e_) g_error_free(e_);
  }
  GErrorHolder(const GErrorHolder&) = delete;
  GErrorHolder& operator=(const GErrorHolder&) = delete;
  GError** out() { return &e_; }
  explicit operator bool() const { return e_ != nullptr; }
  const char* message() const { return e_ ? e_->message : ""; }

 private:
  GError* e_ = nullptr;
};

// g_free on scope exit.
class GCharPtr {
 public:
  explicit GCharPtr(char* owned) : p_(owned) {}
  ~GCharPtr() { g_free(p_); }
  GCharPtr(const GCharPtr&) = delete;
  GCharPtr& operator=(const GCharPtr&) = delete;
  const char* get() const { return p_; }

 private:
  char* p_;
};

}  // namespace kelvad::shell::gtk
