/*
 * Connects callers to a single input queue for the whole process, stamping each message with its
 * gate's current generation so that a later revoke makes it stale. It also keeps the control
 * socket path behind a mutex.
 */
#include "input/input.hpp"

#include <mutex>
#include <utility>

#include "input/input_queue.hpp"
#include "input/xtest_backend.hpp"

namespace kestro::input {
namespace {

std::mutex settings_mutex;
std::filesystem::path socket_path = kDefaultControlSocketPath;

InputQueue& process_queue() {
  // Created on first use and never destroyed: the input thread lives until the process ends.
  static InputQueue* queue = new InputQueue(std::make_unique<XTestBackend>());
  return *queue;
}

}  // namespace

Admission offer_input(nlohmann::json& message, std::size_t bytes, MonitorRect rect,
                      std::shared_ptr<const InputGate> gate, SystemActionReport& report) {
  // Read before the gate is moved into the item below; a moved-from pointer would be null.
  std::uint64_t ticket = gate ? gate->ticket() : 0;
  QueuedInput item{std::move(message), rect, std::move(gate), ticket, std::move(report), bytes};
  Admission admission = process_queue().try_push(item);
  // try_push moves from the item only on success, so both values are still intact here. The gate
  // is not handed back: a retry passes it again and gets a fresh ticket.
  if (admission != Admission::queued) {
    // Not taken: the caller keeps what it offered.
    message = std::move(item.message);
    report = std::move(item.report);
  }
  return admission;
}

void queue_input(const nlohmann::json& message, MonitorRect rect, std::shared_ptr<const InputGate> gate,
                 SystemActionReport report) {
  std::uint64_t ticket = gate ? gate->ticket() : 0;
  // A size of 0 means the message takes up an entry but none of the byte budget.
  process_queue().push(QueuedInput{message, rect, std::move(gate), ticket, std::move(report), 0});
}

void set_control_socket_path(std::filesystem::path path) {
  std::lock_guard lock(settings_mutex);
  socket_path = std::move(path);
}

std::filesystem::path control_socket_path() {
  std::lock_guard lock(settings_mutex);
  return socket_path;
}

}  // namespace kestro::input
