/*
 * Looks up a user's identity and keeps a thread that holds that user's file rights. The thread
 * takes the ids once, before any job, and then serves context_ until stop. When the rights source
 * reports a new generation, follow_rights ends that thread and start sets up the new state, with a
 * thread only if there is an identity and no refusal.
 */
#include "files/file_access.hpp"

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <future>

namespace kestro {

namespace {

// Raw system calls: glibc's setgroups changes every thread of the process, and the
// point here is to change this one thread only.
std::optional<Error> take_file_rights(const FileIdentity& id) {
  if (::geteuid() != 0) {
    if (id.uid == ::geteuid()) return std::nullopt;  // already that user's rights
    return Error(fmt::format("cannot take the file rights of uid {}", id.uid));
  }
  if (::syscall(SYS_setgroups, id.groups.size(), id.groups.data()) != 0) return Error::os("setgroups", errno);
  ::syscall(SYS_setfsgid, id.gid);
  ::syscall(SYS_setfsuid, id.uid);
  // Both calls return the previous value; asking again with -1 reads the current one.
  auto fsuid = static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1)));
  auto fsgid = static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1)));
  // Neither set call reports failure, so comparing the ids is how a refusal by the kernel shows.
  if (fsuid != id.uid || fsgid != id.gid) return Error(fmt::format("cannot take the file rights of uid {}", id.uid));
  return std::nullopt;
}

}  // namespace

Result<FileIdentity> file_identity_for_uid(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0) return fail(Error::os("getpwuid_r", rc));
  if (!found) return fail(fmt::format("no user with uid {}", uid));
  FileIdentity id;
  id.uid = pw.pw_uid;
  id.gid = pw.pw_gid;
  id.home = pw.pw_dir ? pw.pw_dir : "/";
  // When the array is too small, getgrouplist stores the needed number in count: 40 groups fail
  // once and fit on the second call. With 3 groups, the final resize trims 32 entries to 3.
  int count = 32;
  std::vector<gid_t> groups(count);
  while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) groups.resize(count);
  groups.resize(count);
  id.groups = std::move(groups);
  return id;
}

FileAccess::FileAccess(std::optional<FileIdentity> identity) {
  start(UserFileRights{std::move(identity), std::nullopt});
}

FileAccess::FileAccess(std::shared_ptr<const FileRightsSource> source) : source_(std::move(source)) {
  auto [generation, rights] = source_->current();
  generation_ = generation;
  start(std::move(rights));
}

void FileAccess::start(UserFileRights rights) {
  identity_ = std::move(rights.identity);
  refusal_ = std::move(rights.refusal);
  rights_error_.reset();
  if (refusal_ || !identity_) return;
  // An io_context whose run has returned stays stopped, and without the restart the next run would
  // return at once.
  context_.restart();
  // Keeps run from returning while no job is queued.
  work_.emplace(context_.get_executor());
  std::promise<void> ready;
  auto started = ready.get_future();
  thread_ = std::thread([this, &ready] {
    rights_error_ = take_file_rights(*identity_);
    ready.set_value();
    context_.run();
  });
  // ready lives on this stack and the thread uses it by reference, so start has to wait;
  // rights_error_ is also settled by then.
  started.wait();
}

void FileAccess::stop() {
  // Without the guard, run returns once the queued jobs are done, and the join can finish.
  work_.reset();
  if (thread_.joinable()) thread_.join();
}

void FileAccess::follow_rights() {
  if (!source_) return;
  auto [generation, rights] = source_->current();
  if (generation == generation_) return;
  generation_ = generation;
  // The thread is idle between jobs; a new one takes the new user's ids.
  stop();
  start(std::move(rights));
}

std::shared_ptr<FileAccess> FileAccess::refusing(Error refusal) {
  auto access = std::make_shared<FileAccess>();
  // No source is set, so follow_rights never replaces this refusal.
  access->refusal_ = std::move(refusal);
  return access;
}

FileAccess::~FileAccess() { stop(); }

}  // namespace kestro
