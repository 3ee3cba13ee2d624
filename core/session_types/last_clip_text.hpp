#pragma once
// The clipboard text last received from the viewer: shared by the session, which
// creates it, and the clipboard code, which compares against it.

#include <mutex>
#include <optional>
#include <string>

namespace kestro {

// The clipboard text last received from the viewer; one per session, created empty.
// The mutex is held for one copy, store or compare only.
class LastClipText {
 public:
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void set(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  bool equals(const std::string& text) const {
    std::lock_guard lock(mutex_);
    return text_ && *text_ == text;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

}  // namespace kestro
