#pragma once
// Input injection: the viewer's pointer, keyboard, text and system-action messages are
// queued here and performed, in arrival order, by one process-wide input thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "session_types/capture_types.hpp"

namespace kestro::input {

// Decides whether input that is still waiting in the queue may be performed. A session
// holds one: taking away the input right (or pausing input) makes the thread drop what
// is waiting, and so does revoke() on any permission change and close() at the session's
// end, so input queued under old rights is never performed under new ones.
class InputGate {
 public:
  // blocked: the session's "input blocked" flag, read again just before each injection.
  explicit InputGate(std::shared_ptr<const std::atomic<bool>> blocked = nullptr) : blocked_(std::move(blocked)) {}

  // The generation a message queued now belongs to.
  std::uint64_t ticket() const { return generation_.load(); }
  // Whether a message of that generation may be performed now.
  bool admits(std::uint64_t ticket) const {
    return !closed_.load() && generation_.load() == ticket && !(blocked_ && blocked_->load());
  }
  // Everything queued so far is dropped (call on every change of the session's rights).
  void revoke() { generation_.fetch_add(1); }
  // Everything queued so far and later is dropped (the session has ended).
  void close() {
    closed_.store(true);
    generation_.fetch_add(1);
  }

 private:
  std::shared_ptr<const std::atomic<bool>> blocked_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> closed_{false};
};

// Told, on the input thread, how the system action of a "sys" message went.
using SystemActionReport = std::function<void(const Result<void>& outcome)>;

// What the input thread holds at most: typing runs at about a hundred characters a
// second, so a viewer that sends faster than that waits for room instead of filling
// the host's memory. Over the largest message a data channel takes.
struct InputLimits {
  std::size_t max_entries = 1024;
  std::size_t max_bytes = std::size_t{1} << 20;
};

// What became of a message offered to the input queue.
enum class Admission {
  queued,
  full,       // the queue holds its limit now: offer it again a little later
  too_large,  // the message alone is over the byte limit: it is never queued
};

// Hands one control-channel message (bytes: its size as received) and a copy of the
// captured monitor's rectangle to the process's input thread, starting it on first use.
// Never blocks: moves from message and report only when the message was queued. Without
// a gate the message is always performed; report (may be empty) hears the outcome of
// the message's system action, when it has one and it is performed.
Admission offer_input(nlohmann::json& message, std::size_t bytes, MonitorRect rect,
                      std::shared_ptr<const InputGate> gate, SystemActionReport& report);

// Queues a message whatever the queue holds (local callers that send a few messages).
void queue_input(const nlohmann::json& message, MonitorRect rect, std::shared_ptr<const InputGate> gate = nullptr,
                 SystemActionReport report = {});

// Where the service listens for the Ctrl+Alt+Del request (a root-only Unix socket).
inline constexpr const char* kDefaultControlSocketPath = "/run/kestro/control.sock";
// The setting's value; may be changed at any time.
void set_control_socket_path(std::filesystem::path path);
std::filesystem::path control_socket_path();

}  // namespace kestro::input
