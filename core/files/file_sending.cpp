// The sending side of the files channel, the event relay, and the session's wiring.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

#include "clipboard/text_encoding.hpp"
#include "common/file_handoff.hpp"
#include "files/file_messages.hpp"
#include "files/files.hpp"

namespace kestro {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

std::string send_name(const fs::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path trimmed(text);
  if (!trimmed.has_filename() || trimmed == trimmed.root_path()) return "file";
  std::string name = trimmed.filename().native();
  if (name == "." || name == ".." || sanitize_utf8(name) != name) return "file";
  return name;
}

struct OpenedFile {
  int fd = -1;
  std::uint64_t size = 0;
};

// Opens a host file for sending. Only regular files: a folder fails like a missing
// file would, and a FIFO or device (which could block or never end) is refused.
Result<OpenedFile> open_for_sending(const fs::path& path) {
  std::string context = "opening " + path.string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(Error::os_cause(errno).context(context));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error::os_cause(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return fail(Error::os_cause(EISDIR).context(context));
    return fail(Error("not a regular file").context(context));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return OpenedFile{fd, static_cast<std::uint64_t>(st.st_size)};
}

// A file the host agent already opened with the signed-in user's rights.
Result<OpenedFile> use_handed_file(UniqueFd fd, const fs::path& path) {
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::os_cause(errno).context("opening " + path.string()));
  if (!S_ISREG(st.st_mode)) return fail(Error("not a regular file").context("opening " + path.string()));
  return OpenedFile{fd.release(), static_cast<std::uint64_t>(st.st_size)};
}

Result<std::size_t> read_some(int fd, std::uint8_t* buffer, std::size_t length) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, length);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(Error::os_cause(errno));
  }
}

class FileGuard {
 public:
  explicit FileGuard(int fd) : fd_(fd) {}
  ~FileGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Up to 200 checks 100 ms apart; closing or closed fails at once.
awaitable<Result<void>> wait_channel_open(const std::shared_ptr<DataChannel>& channel) {
  if (channel->is_open()) co_return Result<void>{};
  auto opened = std::make_shared<std::optional<bool>>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex, [channel, opened]() -> awaitable<void> { *opened = co_await channel->wait_open(); }, asio::detached);
  asio::steady_timer timer(ex);
  for (int check = 1; check <= 200; ++check) {
    if (channel->is_open()) co_return Result<void>{};
    if (opened->has_value() && !**opened) co_return fail("file channel closed");
    if (check == 1) {
      co_await asio::post(ex, asio::use_awaitable);  // let the watcher see a closed channel
      if (opened->has_value() && !**opened) co_return fail("file channel closed");
    }
    timer.expires_after(100ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return fail("file channel did not open");
}

class FileSender {
 public:
  FileSender(std::shared_ptr<DataChannel> channel, std::shared_ptr<FileEventQueue> events,
             std::shared_ptr<FileAccess> access, std::shared_ptr<SendCancel> cancel)
      : channel_(std::move(channel)),
        events_(std::move(events)),
        access_(std::move(access)),
        cancel_(cancel ? std::move(cancel) : std::make_shared<SendCancel>()) {}

  awaitable<void> send(fs::path path) {
    std::string name = send_name(path);
    // A cancel that came before this file began was meant for an earlier one.
    (void)cancel_->take();
    cancelled_by_viewer_.reset();
    Result<std::uint64_t> result = co_await send_file(path, name);
    if (result) {
      emit(file_event::Sent{name, *result});
      co_return;
    }
    if (cancelled_by_viewer_) {
      // The viewer has given the file up already: nothing more goes to it.
      emit(file_event::Failed{name, *cancelled_by_viewer_, false});
      co_return;
    }
    // The viewer asked for this file (or waits for it): it gets the whole reason, the
    // system's error included, so it can tell the user why the download failed.
    std::string cancel = cancel_message(result.error().to_string());
    co_await send_files_text(*channel_, std::move(cancel));
    emit(file_event::Failed{name, result.error().to_string(), false});
  }

 private:
  void emit(FileEvent event) { events_->try_send(boost::system::error_code{}, std::move(event)); }

  // The file the host agent handed over under this path, else the path opened where
  // file work runs. When the agent has more rights than the signed-in user, a path it
  // did not hand over is opened only with the user's rights, never the process's.
  awaitable<Result<OpenedFile>> open_file(const fs::path& path) {
    if (access_->refusal()) co_return fail(*access_->refusal());
    if (std::optional<UniqueFd> handed = FileHandoff::instance().take(path)) {
      co_return use_handed_file(std::move(*handed), path);
    }
    if (FileHandoff::instance().required() && !access_->identity()) {
      co_return fail(Error("not handed over by the host agent").context("opening " + path.string()));
    }
    auto open = [path] { return open_for_sending(path); };
    co_return co_await access_->run(std::move(open));
  }

  // Returns the number of bytes sent.
  awaitable<Result<std::uint64_t>> send_file(const fs::path& path, const std::string& name) {
    Result<OpenedFile> opened = co_await open_file(path);
    if (!opened) co_return fail(opened.error());
    FileGuard file(opened->fd);
    std::uint64_t size = opened->size;

    Result<void> ready = co_await wait_channel_open(channel_);
    if (!ready) co_return fail(ready.error());

    std::string begin = channels::to_text(channels::files_to_viewer::Begin{name, size});
    Result<void> begun = co_await send_files_text(*channel_, std::move(begin));
    if (!begun) co_return fail(begun.error());

    std::vector<std::uint8_t> buffer(kFileChunkSize, 0);
    std::uint64_t done = 0, last_progress = 0;
    for (;;) {
      // Flow control: the stack's buffer, not this task, holds what waits to go out.
      if (channel_->buffered_amount() > kSendBufferHigh) co_await channel_->wait_buffered_at_most(kSendBufferLow);
      auto read = [fd = file.get(), data = buffer.data()] { return read_some(fd, data, kFileChunkSize); };
      Result<std::size_t> n = co_await access_->run(std::move(read));
      if (!n) co_return fail(n.error());
      if (*n == 0) break;
      std::vector<std::uint8_t> chunk(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
      Result<void> chunk_sent = co_await channel_->send_binary(std::move(chunk));
      if (!chunk_sent) co_return fail(chunk_sent.error());
      done += *n;
      if (auto reason = cancel_->take()) {
        cancelled_by_viewer_ = std::move(*reason);
        co_return fail(*cancelled_by_viewer_);
      }
      if (done - last_progress >= kFileProgressStep) {
        last_progress = done;
        emit(file_event::Progress{name, done, size, false});
      }
    }
    std::string end = channels::to_text(channels::files_to_viewer::End{});
    Result<void> ended = co_await send_files_text(*channel_, std::move(end));
    if (!ended) co_return fail(ended.error());
    co_return done;
  }

  std::shared_ptr<DataChannel> channel_;
  std::shared_ptr<FileEventQueue> events_;
  std::shared_ptr<FileAccess> access_;
  std::shared_ptr<SendCancel> cancel_;
  std::optional<std::string> cancelled_by_viewer_;  // the viewer's reason, once it gave the file up
};

// Closes a queue once its receiver has taken everything in it (closing a channel
// drops what it still holds). A queue the session closed already is done: a closed
// channel counts as ready for ever.
template <class Queue>
awaitable<void> close_when_drained(std::shared_ptr<Queue> queue) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (queue->is_open() && queue->ready()) {
    timer.expires_after(20ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  queue->close();
}

}  // namespace

awaitable<void> send_file_task(std::shared_ptr<DataChannel> channel, std::shared_ptr<FileRequestQueue> file_requests,
                               std::shared_ptr<FileEventQueue> file_events, std::shared_ptr<FileAccess> access,
                               std::shared_ptr<SendCancel> send_cancel) {
  FileSender sender(std::move(channel), std::move(file_events),
                    access ? std::move(access) : std::make_shared<FileAccess>(), std::move(send_cancel));
  for (;;) {
    boost::system::error_code ec;
    fs::path path = co_await file_requests->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await sender.send(std::move(path));
  }
}

awaitable<void> file_event_relay_task(std::shared_ptr<FileEventQueue> file_events, SessionEventSender session_events,
                                      std::string sid) {
  for (;;) {
    boost::system::error_code ec;
    FileEvent event = co_await file_events->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    session_events.send(SessionEvent{sid, session_event::File{std::move(event)}});
  }
}

void spawn_file_tasks(asio::any_io_executor executor, FileTaskParams p) {
  // Each task has its own place for file work, so an upload and a download do not
  // wait for each other's disk.
  auto make_access = [&p] {
    if (p.rights) return std::make_shared<FileAccess>(p.rights);
    return p.refusal ? FileAccess::refusing(*p.refusal) : std::make_shared<FileAccess>(p.identity);
  };
  auto receive_access = make_access();
  auto send_access = make_access();
  auto producers = std::make_shared<std::atomic<int>>(2);
  auto events = p.file_events;
  auto producer_done = [executor, events, producers] {
    if (producers->fetch_sub(1) == 1) asio::co_spawn(executor, close_when_drained(events), asio::detached);
  };
  auto requests = p.file_requests;
  auto send_cancel = std::make_shared<SendCancel>();
  asio::co_spawn(
      executor,
      files_channel_task(p.channel, p.capture_target, p.file_requests, p.file_events, receive_access, send_cancel),
      [executor, requests, producer_done](std::exception_ptr) {
        asio::co_spawn(executor, close_when_drained(requests), asio::detached);
        producer_done();
      });
  asio::co_spawn(executor, send_file_task(p.channel, p.file_requests, p.file_events, send_access, send_cancel),
                 [producer_done](std::exception_ptr) { producer_done(); });
  asio::co_spawn(executor, file_event_relay_task(p.file_events, p.session_events, p.sid), asio::detached);
}

}  // namespace kestro
