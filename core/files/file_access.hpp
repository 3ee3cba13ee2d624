#pragma once
// Where the host's file work for the viewer runs. Without an identity, jobs run on
// the blocking pool with the process's own rights. With one (the host runs as root
// for a signed-in user), they run on a thread of their own whose file-system ids
// and groups are that user's, so every file the viewer writes, reads or lists is
// checked against the user's rights and files created belong to the user. Linux
// keeps those ids per thread; the thread never gives them back.

#include <sys/types.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/async.hpp"
#include "common/error.hpp"

namespace kestro {

struct FileIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;   // supplementary groups
  std::filesystem::path home;  // where the user's download folder is looked up
};

// The identity of a user account (its primary group, supplementary groups and home).
Result<FileIdentity> file_identity_for_uid(uid_t uid);

// Why the host does no file work at all (its user is not known, so no rights would be
// the right ones); every job then fails with it.
inline constexpr const char* kFileWorkOffUnknownUser =
    "File transfer is off: the user signed in to this computer is not known";

// Whose rights the file work takes, when that may change while a session runs: an agent
// that follows the seat's active session to another user's display serves that user
// from then on, and a display whose user is not known (a greeter) serves none.
struct UserFileRights {
  std::optional<FileIdentity> identity;  // none: the process's own
  std::optional<Error> refusal;          // set: no file work at all
};

class FileRightsSource {
 public:
  explicit FileRightsSource(UserFileRights rights) : rights_(std::move(rights)) {}
  void set(UserFileRights rights) {
    std::lock_guard lock(mutex_);
    rights_ = std::move(rights);
    ++generation_;
  }
  // The rights in force and a number that changes with every set.
  std::pair<std::uint64_t, UserFileRights> current() const {
    std::lock_guard lock(mutex_);
    return {generation_, rights_};
  }

 private:
  mutable std::mutex mutex_;
  UserFileRights rights_;
  std::uint64_t generation_ = 0;
};

class FileAccess {
 public:
  explicit FileAccess(std::optional<FileIdentity> identity = std::nullopt);
  // Takes the rights source gives, and those it gives later from the next job on.
  explicit FileAccess(std::shared_ptr<const FileRightsSource> source);
  // Does no file work: every job fails with refusal, which is what the viewer is told.
  static std::shared_ptr<FileAccess> refusing(Error refusal);
  ~FileAccess();
  FileAccess(const FileAccess&) = delete;
  FileAccess& operator=(const FileAccess&) = delete;

  // Called by the one task that uses this access, between its jobs.
  const std::optional<FileIdentity>& identity() {
    follow_rights();
    return identity_;
  }
  const std::optional<Error>& refusal() {
    follow_rights();
    return refusal_;
  }

  // Runs f (which returns a Result) where file work belongs; a job that could not
  // complete reads "background task failed".
  template <class F>
  auto run(F f) -> awaitable<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    follow_rights();
    if (refusal_) co_return R(std::unexpected(*refusal_));
    try {
      if (!thread_.joinable()) co_return co_await run_blocking(std::move(f));
      const std::optional<Error>* rights_error = &rights_error_;
      auto job = [f = std::move(f), rights_error]() mutable -> awaitable<R> {
        if (*rights_error) co_return R(std::unexpected(**rights_error));
        co_return f();
      };
      co_return co_await asio::co_spawn(context_.get_executor(), std::move(job), asio::use_awaitable);
    } catch (const std::exception&) {
      co_return R(std::unexpected(Error("background task failed")));
    }
  }

 private:
  void start(UserFileRights rights);
  void stop();
  // Takes the source's rights when they changed since the last job.
  void follow_rights();

  std::shared_ptr<const FileRightsSource> source_;
  std::uint64_t generation_ = 0;
  std::optional<FileIdentity> identity_;
  std::optional<Error> refusal_;
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::optional<Error> rights_error_;  // set by the thread before it takes jobs
  std::thread thread_;
};

}  // namespace kestro
