#pragma once
// One desktop program per data folder, that is per device identity: the first start holds
// a lock in the folder and answers on a socket; a second start of the same user asks the
// first to show its main window and ends. Two programs of one identity would knock each
// other offline at the server.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.hpp"
#include "common/file_handoff.hpp"

namespace kestro::desktop {

// The first program's side: the lock, then (once the windows exist) the answering socket.
class FirstInstance {
 public:
  FirstInstance(UniqueFd lock, std::string socket_name)
      : lock_(std::move(lock)), socket_name_(std::move(socket_name)) {}
  ~FirstInstance();
  FirstInstance(const FirstInstance&) = delete;
  FirstInstance& operator=(const FirstInstance&) = delete;

  // Answers later starts on a thread of its own: each one of this user that asks gets
  // show() called. Fails when the socket's name is taken (by someone else: later starts
  // then wait and give up).
  Result<void> answer(std::function<void()> show);
  // No more answers (before a restart, so the new program does not hand over to this one).
  void stop_answering();

 private:
  struct Listener;
  UniqueFd lock_;
  std::string socket_name_;
  std::mutex mutex_;  // answer and stop_answering come from different threads
  std::shared_ptr<Listener> listener_;
};

struct InstanceClaim {
  enum class Kind {
    First,       // this is the only program of the folder: run
    HandedOver,  // the running one shows its window: end
    NoAnswer,    // one runs but did not answer within the wait
  };
  Kind kind = Kind::First;
  std::unique_ptr<FirstInstance> first;  // for First
};

// The socket's name for a data folder (abstract, from the folder's canonical path).
std::string instance_socket_name(const std::filesystem::path& data_dir);

// Takes the folder's lock, or asks the program holding it to show its window. A program
// that holds the lock but does not answer yet (starting, or ending for a restart) is asked
// again until wait has passed; the lock freed in that time is taken.
Result<InstanceClaim> claim_instance(const std::filesystem::path& data_dir,
                                     std::chrono::milliseconds wait = std::chrono::seconds(20));

}  // namespace kestro::desktop
