#pragma once
// Runs the recording X client and reads its event lines.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace kestro::input::testing {

class Recorder {
 public:
  Recorder();  // starts the client and waits for "ready"
  ~Recorder();
  bool ready() const { return ready_; }
  // The next event line; none when nothing came within the timeout. The timeout only ends a
  // test that hangs: a long text under a sanitizer on a loaded machine takes many seconds.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
  bool ready_ = false;
};

}  // namespace kestro::input::testing
