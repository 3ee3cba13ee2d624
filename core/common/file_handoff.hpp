#pragma once
// Files opened for sending by someone other than the sender. The host agent opens a file
// the desktop asks it to send with the signed-in user's rights and leaves the open file
// here under its path; the file sender takes it instead of opening the path itself, so
// nothing can be swapped in between. With handed files required (the host agent running
// with more rights than its user), a path that was not handed over must not be opened.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

namespace kestro {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

class FileHandoff {
 public:
  // Files handed over and never taken (the send was dropped) are closed beyond this many.
  static constexpr std::size_t kMaxWaiting = 16;

  static FileHandoff& instance() {
    static FileHandoff handoff;
    return handoff;
  }

  void set_required(bool required) {
    std::lock_guard lock(mutex_);
    required_ = required;
  }
  bool required() const {
    std::lock_guard lock(mutex_);
    return required_;
  }

  void put(std::filesystem::path path, UniqueFd fd) {
    std::lock_guard lock(mutex_);
    waiting_.emplace_back(std::move(path), std::move(fd));
    while (waiting_.size() > kMaxWaiting) waiting_.pop_front();
  }

  // The oldest file handed over under this path, if any.
  std::optional<UniqueFd> take(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->first == path) {
        UniqueFd fd = std::move(it->second);
        waiting_.erase(it);
        return fd;
      }
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  bool required_ = false;
  std::deque<std::pair<std::filesystem::path, UniqueFd>> waiting_;
};

}  // namespace kestro
