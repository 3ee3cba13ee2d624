// The receiving side of the files channel.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>

#include "channels/channels.hpp"
#include "clipboard/clipboard.hpp"
#include "common/json_dump.hpp"
#include "files/download_paths.hpp"
#include "files/file_messages.hpp"
#include "files/files.hpp"
#include "files/folder_listing.hpp"

namespace kestro {

namespace fs = std::filesystem;

namespace {

namespace in = channels::files_to_host;

// "begin", "ls" and "get" need the session's files permission.
bool needs_file_rights(const channels::FilesToHost& message) {
  // Chunks, "end" and "cancel" pass without this check, so a transfer that has already begun can
  // still finish or be stopped after the permission is withdrawn.
  return std::holds_alternative<in::Begin>(message) || std::holds_alternative<in::Ls>(message) ||
         std::holds_alternative<in::Get>(message);
}

// Loops because write may take only part of the bytes: of 15,360 offered it may accept 4,096, and
// the next call then starts at offset 4,096. An empty string succeeds without a write.
Result<void> write_all(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::os_cause(errno));
    }
    // Without this, a write that accepts nothing would leave the offset where it is and the loop
    // would never end.
    if (n == 0) return fail("write zero");
    written += static_cast<std::size_t>(n);
  }
  return {};
}

// State machine around current_: "begin" fills it, chunks advance it, and "end", "cancel" or a
// failure empties it. It has no lock, because run() awaits one handler to its end before it
// receives the next message. Starting handlers side by side would break both the byte order and
// this state.
class FilesChannel {
 public:
  FilesChannel(std::shared_ptr<DataChannel> channel, std::shared_ptr<CaptureTarget> target,
               std::shared_ptr<FileRequestQueue> requests, std::shared_ptr<FileEventQueue> events,
               std::shared_ptr<FileAccess> access, std::shared_ptr<SendCancel> send_cancel)
      : channel_(std::move(channel)),
        target_(std::move(target)),
        requests_(std::move(requests)),
        events_(std::move(events)),
        access_(access ? std::move(access) : std::make_shared<FileAccess>()),
        send_cancel_(std::move(send_cancel)) {}

  // Returns when receive() yields nothing. The completion handler in spawn_file_tasks relies on
  // that return to start closing the request queue.
  awaitable<void> run() {
    for (;;) {
      auto message = co_await channel_->receive();
      if (!message) break;
      if (message->binary) {
        co_await on_chunk(std::move(message->data));
        continue;
      }
      // What is not JSON, not an object or of no type of this channel is dropped.
      auto read = channels::read_files_to_host(message->data);
      if (!read) continue;
      // The flag is read again for each such message, so a change made during the session counts
      // from the next "begin", "ls" or "get".
      if (needs_file_rights(*read) && !target_->files.load()) {
        std::string refusal = cancel_message(kFilesNotAllowed);
        co_await send_files_text(*channel_, std::move(refusal));
        continue;
      }
      if (needs_file_rights(*read) && access_->refusal()) {
        // No file work at all on this host: the viewer learns why.
        std::string refusal = cancel_message(access_->refusal()->outermost());
        co_await send_files_text(*channel_, std::move(refusal));
        // Only a "begin" also gets a local Failed event, since it alone names an incoming file; a
        // refused "ls" or "get" is answered to the viewer and leaves no event.
        if (const auto* begin = std::get_if<in::Begin>(&*read))
          emit(file_event::Failed{begin->name, access_->refusal()->to_string(), true});
        continue;
      }
      if (const auto* begin = std::get_if<in::Begin>(&*read)) {
        co_await on_begin(*begin);
      } else if (std::holds_alternative<in::End>(*read)) {
        co_await on_end();
      } else if (const auto* cancel = std::get_if<in::Cancel>(&*read)) {
        co_await on_cancel(*cancel);
      } else if (const auto* ls = std::get_if<in::Ls>(&*read)) {
        co_await on_ls(*ls);
      } else if (const auto* get = std::get_if<in::Get>(&*read)) {
        co_await on_get(*get);
      }
    }
    // A file cut off by the channel's close is incomplete: it is not kept.
    if (current_) {
      Error closed("file channel closed");
      co_await give_up(false, closed);
    }
  }

 private:
  // try_send does not suspend, so a slow reader of the events cannot hold up the channel.
  void emit(FileEvent event) { events_->try_send(boost::system::error_code{}, std::move(event)); }

  // Ends the current transfer as failed: its partial file is removed, the viewer is
  // told when tell_viewer, and the local user gets the whole error.
  awaitable<void> give_up(bool tell_viewer, const Error& error) {
    // current_ must hold a transfer here. It is emptied before the first co_await, and the partial
    // file moves into the job, so the transfer has one owner while the removal runs.
    IncomingTransfer transfer = std::move(*current_);
    current_.reset();
    auto remove = [file = std::move(transfer.file)]() mutable -> Result<void> {
      discard_incoming_file(file);
      return {};
    };
    // The removal runs through access_, like the creation, so it happens with the same kind of
    // rights. Its result is not looked at: the failure is reported either way.
    co_await access_->run(std::move(remove));
    if (tell_viewer) {
      // The viewer gets just the outermost text of the error, while the local event below carries
      // the full chain.
      std::string cancel = cancel_message(error.outermost());
      co_await send_files_text(*channel_, std::move(cancel));
    }
    emit(file_event::Failed{transfer.name, error.to_string(), true});
  }

  // Opens the new file first and only then drops a transfer that is still unfinished, so a "begin"
  // that cannot be carried out does not end the one in progress.
  awaitable<void> on_begin(const in::Begin& begin) {
    const std::string& name = begin.name;
    const std::uint64_t size = begin.size;
    const auto& dir = begin.dir;
    const auto& clip = begin.clip;

    const auto& identity = access_->identity();
    fs::path home = identity ? identity->home : fs::path();
    // The job owns copies of the name, folder and home, because it runs away from this coroutine.
    // With an identity, the default folder is derived from that user's home instead of the
    // process's.
    auto create = [name, dir, home, as_user = identity.has_value()]() -> Result<IncomingFile> {
      fs::path folder;
      if (!dir) {
        folder = as_user ? download_folder_in(home) : download_folder();
        std::error_code ec;
        // A folder that already exists is no error here, so this is a no-op after the first
        // download.
        fs::create_directories(folder, ec);
        if (ec) return fail(Error::os_cause(ec.value()).context("creating download folder"));
      } else {
        struct stat st{};
        // A folder chosen by the viewer must be a full path and must exist already; unlike the
        // default one it is not created. stat follows links, so a link to a folder is accepted.
        if (!dir->starts_with('/') || ::stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
          return fail("folder not found: " + *dir);
        }
        folder = *dir;
      }
      return open_incoming_file(folder, name);
    };
    Result<IncomingFile> created = co_await access_->run(std::move(create));
    if (!created) {
      std::string cancel = cancel_message(created.error().outermost());
      co_await send_files_text(*channel_, std::move(cancel));
      emit(file_event::Failed{name, created.error().to_string(), true});
      co_return;
    }
    // A file still arriving when the next one begins will never be completed.
    if (current_) {
      Error incomplete(fmt::format("file incomplete: {} of {} bytes received", current_->done, current_->total));
      co_await give_up(false, incomplete);
    }
    current_ = IncomingTransfer{name, std::move(*created), clip, size, 0, 0};
  }

  // A chunk without a current transfer is dropped silently, which covers chunks still on their way
  // after a refusal or a failure.
  awaitable<void> on_chunk(std::string bytes) {
    if (!current_) co_return;
    // A declared size bounds the file; a "begin" without one (0) takes any length.
    if (current_->total > 0 && bytes.size() > current_->total - current_->done) {
      Error longer(fmt::format("file is longer than announced ({} bytes)", current_->total));
      co_await give_up(true, longer);
      co_return;
    }
    // Must be read before the next line moves the bytes into the job. The job gets just the number
    // of the descriptor; current_ keeps owning it.
    std::size_t length = bytes.size();
    auto write = [fd = current_->file.fd, bytes = std::move(bytes)]() { return write_all(fd, bytes); };
    Result<void> written = co_await access_->run(std::move(write));
    if (!written) {
      co_await give_up(true, written.error());
      co_return;
    }
    auto& t = *current_;
    t.done += length;
    // The second condition makes the last chunk report even after a short step. For 600,000 bytes
    // in chunks of 15,360, events come at 276,480 (chunk 18), 552,960 (chunk 36) and 600,000
    // (chunk 40).
    if (t.done - t.last_progress >= kFileProgressStep || t.done >= t.total) {
      t.last_progress = t.done;
      emit(file_event::Progress{t.name, t.done, t.total, true});
    }
  }

  awaitable<void> on_end() {
    if (!current_) co_return;
    // A file without a declared size has total 0, so it is never incomplete here and "end" alone
    // decides that it is whole.
    if (current_->done < current_->total) {
      Error incomplete(fmt::format("file incomplete: {} of {} bytes received", current_->done, current_->total));
      co_await give_up(true, incomplete);
      co_return;
    }
    // Named only now that it is whole; close then reports what a delayed write could not
    // do (a full disk on a network file system, for one).
    auto finish = [file = std::exchange(current_->file, IncomingFile{})]() mutable -> Result<std::filesystem::path> {
      auto named = publish_incoming_file(file);
      if (!named) {
        discard_incoming_file(file);
        return named;
      }
      // fd becomes -1 before close is called, so the discard below does not see a descriptor
      // number that was just given back and may already belong to another file.
      if (::close(std::exchange(file.fd, -1)) != 0 && errno != EINTR) {
        Error error = Error::os_cause(errno);
        discard_incoming_file(file);
        return fail(std::move(error));
      }
      return named;
    };
    Result<std::filesystem::path> finished = co_await access_->run(std::move(finish));
    if (!finished) {
      co_await give_up(true, finished.error());
      co_return;
    }
    current_->file.path = std::move(*finished);
    IncomingTransfer transfer = std::move(*current_);
    current_.reset();
    // Files that share a clip value gather in one group, and each arrival writes the whole group
    // so far: first {a}, then {a, b}. The clipboard therefore ends up with all of them, without
    // the host knowing the number beforehand.
    if (transfer.clip && target_->clipboard.load()) {
      auto& group = clip_groups_[*transfer.clip];
      group.push_back(transfer.file.path);
      auto put = [paths = group] { return write_clipboard_files(paths); };
      try {
        // A clipboard failure is swallowed because the file itself has arrived; the Received event
        // below is sent regardless.
        co_await run_blocking(std::move(put));
      } catch (const std::exception&) {
      }
    }
    emit(file_event::Received{transfer.name, transfer.file.path.string(), transfer.done});
  }

  // The state decides what is meant: with a file arriving, the cancel is for that file, otherwise
  // for the one being sent. The viewer is not told in return, since it asked for this itself.
  awaitable<void> on_cancel(const in::Cancel& cancel) {
    std::string why = cancel.reason;
    if (!current_) {
      // Nothing arriving: the viewer gives up the file the host is sending it.
      if (send_cancel_) send_cancel_->request(std::move(why));
      co_return;
    }
    Error reason(std::move(why));
    co_await give_up(false, reason);
  }

  awaitable<void> on_ls(const in::Ls& ls) {
    std::string path = ls.path;
    auto list = [path]() -> Result<nlohmann::json> { return list_folder(path); };
    Result<nlohmann::json> reply = co_await access_->run(std::move(list));
    if (!reply) co_return;  // the job could not complete: no reply
    // A long listing goes in several parts, each within what the viewer takes.
    const std::size_t limit = channel_->max_message_size();
    auto texts = listing_texts(*reply, limit);
    if (!texts) {
      // Even split, the listing does not fit. The viewer gets a short reply for the same path with
      // an error instead of entries, so its request does not stay unanswered.
      std::size_t entries = reply->contains("entries") ? (*reply)["entries"].size() : 0;
      channels::files_to_viewer::Ls refusal{path};
      refusal.error = fmt::format("the listing of {} entries is too long for the viewer ({})", entries,
                                  message_too_large(json_dump(*reply).size(), limit));
      std::string text = channels::to_text(refusal);
      co_await send_files_text(*channel_, std::move(text));
      co_return;
    }
    for (auto& text : *texts) {
      // After one failed send the remaining parts are dropped.
      if (!co_await send_files_text(*channel_, std::move(text))) break;
    }
  }

  awaitable<void> on_get(const in::Get& get) {
    const auto& path = get.path;
    if (!path) co_return;
    if (!path->starts_with('/')) {
      // Not read against the host process's working folder: the viewer is told.
      std::string refusal = cancel_message(fmt::format("opening {}: {}", *path, kNotAFullPath));
      co_await send_files_text(*channel_, std::move(refusal));
      co_return;
    }
    // Only queues the path. send_file_task opens and sends it later, so a long download does not
    // keep this task from reading, and a viewer's "cancel" can still get through.
    requests_->try_send(boost::system::error_code{}, fs::path(*path));
  }

  std::shared_ptr<DataChannel> channel_;
  std::shared_ptr<CaptureTarget> target_;
  std::shared_ptr<FileRequestQueue> requests_;
  std::shared_ptr<FileEventQueue> events_;
  std::shared_ptr<FileAccess> access_;
  std::shared_ptr<SendCancel> send_cancel_;
  // Empty when no file is arriving. While it is set, done counts the bytes written to the file so
  // far.
  std::optional<IncomingTransfer> current_;
  std::map<std::string, std::vector<fs::path>> clip_groups_;
};

}  // namespace

// The FilesChannel lives in this coroutine's frame and shares ownership of the queues and the
// channel, so they outlast the loop.
awaitable<void> files_channel_task(std::shared_ptr<DataChannel> channel, std::shared_ptr<CaptureTarget> capture_target,
                                   std::shared_ptr<FileRequestQueue> file_requests,
                                   std::shared_ptr<FileEventQueue> file_events, std::shared_ptr<FileAccess> access,
                                   std::shared_ptr<SendCancel> send_cancel) {
  FilesChannel task(std::move(channel), std::move(capture_target), std::move(file_requests), std::move(file_events),
                    std::move(access), std::move(send_cancel));
  co_await task.run();
}

}  // namespace kestro
