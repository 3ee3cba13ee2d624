// The file commands: metadata and chunks of local files for the viewer page's sender,
// received files into the download folder, files for the engine to send, and showing a
// file or the download folder in the desktop's file manager.

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "common/encoding.hpp"
#include "common/file_handoff.hpp"
#include "common/json_dump.hpp"
#include "desktop/commands/answer_later.hpp"
#include "desktop/commands/command_bodies.hpp"
#include "desktop/commands/command_texts.hpp"
#include "desktop/state/localized_text.hpp"
#include "files/download_paths.hpp"

extern char** environ;

namespace kestro::desktop {

namespace fs = std::filesystem;

namespace {

// How long xdg-open has to report that nothing can open the folder.
constexpr int kXdgOpenVerdictMs = 3000;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// ---- Received files ----

const std::string* find_header(const CommandCall& call, std::string_view name) {
  for (const auto& [key, value] : call.headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(key[i])) == name[i];
    if (same) return &value;
  }
  return nullptr;
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::os_cause(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// ---- Downloads written as they arrive ----

// The received files a viewer page is writing piece by piece, by the id download_begin
// gave. A page that goes away leaves its file open and unnamed; the oldest ones give way
// beyond the cap, so a page cannot pile up open files.
class OpenDownloads {
 public:
  static constexpr std::size_t kMaxOpen = 8;

  struct Download {
    IncomingFile file;
    std::uint64_t size = 0;
    std::uint64_t written = 0;
  };

  Result<std::string> begin(const fs::path& folder, const std::string& name, std::uint64_t size) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(Error::os_cause(ec.value()).context(folder.string()));
    auto file = open_incoming_file(folder, name);
    if (!file) return fail(std::move(file.error()));
    std::lock_guard lock(mutex_);
    while (open_.size() >= kMaxOpen) {
      discard_incoming_file(open_.begin()->second.file);
      open_.erase(open_.begin());
    }
    const std::string id = std::to_string(next_id_++);
    open_.emplace(id, Download{std::move(*file), size, 0});
    return id;
  }

  // Appends the next piece; a failure drops the file.
  Result<void> write(const std::string& id, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return fail(std::string(kUnknownDownload));
    Download& d = it->second;
    Result<void> written =
        bytes.size() > d.size - d.written ? fail(std::string(kLargerThanAnnounced)) : write_all(d.file.fd, bytes);
    if (!written) {
      discard_incoming_file(d.file);
      open_.erase(it);
      return written;
    }
    d.written += bytes.size();
    return {};
  }

  struct Finished {
    fs::path path;
    std::string name;  // as the sender gave it
  };
  // Names the file once every announced byte is written; else drops it.
  Result<Finished> finish(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return fail(std::string(kUnknownDownload));
    Download d = std::move(it->second);
    open_.erase(it);
    Result<fs::path> named = d.written == d.size
                                 ? publish_incoming_file(d.file)
                                 : Result<fs::path>(fail(fmt::format("incomplete: {} of {} bytes", d.written, d.size)));
    if (named && ::close(std::exchange(d.file.fd, -1)) != 0) named = fail(Error::os_cause(errno));
    if (!named) {
      discard_incoming_file(d.file);
      return fail(std::move(named.error()));
    }
    return Finished{std::move(*named), std::move(d.file.name)};
  }

  void abort(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return;
    discard_incoming_file(it->second.file);
    open_.erase(it);
  }

  ~OpenDownloads() {
    for (auto& [id, d] : open_) discard_incoming_file(d.file);
  }

 private:
  static constexpr std::string_view kUnknownDownload = "no such download";
  static constexpr std::string_view kLargerThanAnnounced = "larger than announced";

  std::mutex mutex_;
  std::map<std::string, Download> open_;  // ids grow, so the first is the oldest
  std::uint64_t next_id_ = 1;
};

// ---- The file manager ----

// One call of org.freedesktop.FileManager1 on the session bus (ShowItems selects the
// items in their folder, ShowFolders opens folders); the file manager opens no file.
Result<void> call_file_manager(const char* method, const std::string& uri, std::uint64_t timeout_usec) {
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_user(&bus); r < 0) return fail_os("connecting to the session bus", -r);
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const char* uris[] = {uri.c_str(), nullptr};
  int r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                         "org.freedesktop.FileManager1", method);
  if (r >= 0) r = sd_bus_message_append_strv(call, const_cast<char**>(uris));
  if (r >= 0) r = sd_bus_message_append(call, "s", "");
  if (r >= 0) r = sd_bus_call(bus, call, timeout_usec, &error, &reply);
  Result<void> result;
  if (r < 0) {
    result = sd_bus_error_is_set(&error) ? fail(fmt::format("{}: {}", error.name, error.message ? error.message : ""))
                                         : fail_os("calling the file manager", -r);
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return result;
}

// xdg-open of a folder. It is given a moment to say that nothing can open the folder (a
// non-zero exit); one still running then has found a program, and a thread of its own
// reaps it.
Result<void> xdg_open_folder(const fs::path& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return fail(Error::os_cause(errno).context(folder.string()));
  // Only ever a folder: xdg-open of a file would open or run it.
  if (!S_ISDIR(st.st_mode)) return fail(Error::os_cause(ENOTDIR).context(folder.string()));
  std::string program = "xdg-open";
  std::string argument = folder.string();
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  if (int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ); rc != 0)
    return fail(Error::os("starting xdg-open", rc));
  for (int waited_ms = 0; waited_ms < kXdgOpenVerdictMs; waited_ms += 20) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      return fail(fmt::format("xdg-open ended with {}", WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    }
    if (done < 0 && errno != EINTR) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

// The file manager, else xdg-open; when neither opens anything the answer says so and
// names the place on its second line, so the user can go there.
Result<void> open_folder(const std::optional<std::string>& path, const fs::path& downloads,
                         std::uint64_t timeout_usec) {
  std::error_code ec;
  fs::path place;
  Result<void> opened;
  if (path && !path->empty()) {
    const fs::path item = fs::absolute(fs::path(*path), ec);
    struct stat st{};
    if (!ec && ::stat(item.c_str(), &st) == 0) {
      if (call_file_manager("ShowItems", file_uri(item), timeout_usec)) return {};
      place = item;
      opened = xdg_open_folder(item.parent_path());
    }
  }
  if (place.empty()) {
    fs::create_directories(downloads, ec);  // a failure shows when the folder is opened
    place = fs::absolute(downloads, ec);
    if (call_file_manager("ShowFolders", file_uri(place), timeout_usec)) return {};
    opened = xdg_open_folder(place);
  }
  if (opened) return {};
  return fail(fmt::format("{}\n{}", texts::kNoFileManagerOpened, place.string()));
}

Result<struct stat> stat_following_links(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::os_cause(errno));
  return st;
}

}  // namespace

std::optional<std::string> file_name_part(std::string_view path) {
  std::string_view rest = path;
  if (rest.size() >= 2 && is_separator(rest[0]) && is_separator(rest[1])) {
    // A UNC prefix (\\server\share) or a device prefix (\\?\, \\.\) names no file.
    rest.remove_prefix(2);
    for (int part = 0; part < 2 && !rest.empty(); ++part) {
      auto sep = std::find_if(rest.begin(), rest.end(), is_separator);
      rest.remove_prefix(static_cast<std::size_t>(sep - rest.begin()));
      if (!rest.empty()) rest.remove_prefix(1);
    }
  } else if (rest.size() >= 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    rest.remove_prefix(2);
  }
  std::optional<std::string_view> last;
  while (!rest.empty()) {
    auto sep = std::find_if(rest.begin(), rest.end(), is_separator);
    const std::string_view component = rest.substr(0, static_cast<std::size_t>(sep - rest.begin()));
    rest.remove_prefix(component.size());
    if (!rest.empty()) rest.remove_prefix(1);
    if (component.empty() || component == ".") continue;
    last = component;
  }
  if (!last || *last == "..") return std::nullopt;
  return std::string(*last);
}

std::string received_file_name(const std::optional<std::string>& header) {
  if (!header) return "file";
  for (char c : *header) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 || b > 0x7E) && b != '\t') return "file";
  }
  return file_name_part(*header).value_or("file");
}

Result<fs::path> save_received_file(const fs::path& folder, const std::string& name,
                                    std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::os_cause(ec.value()));
  // Written without a name beside its place and named once whole: a kill half way
  // leaves no cut-off file that looks complete.
  auto file = open_incoming_file(folder, name);
  if (!file) return fail(std::move(file.error()));
  auto written = write_all(file->fd, bytes);
  Result<fs::path> named = written ? publish_incoming_file(*file) : Result<fs::path>(fail(std::move(written.error())));
  if (named && ::close(std::exchange(file->fd, -1)) != 0) named = fail(Error::os_cause(errno));
  if (!named) {
    discard_incoming_file(*file);
    return fail(std::move(named.error()));
  }
  return *named;
}

Result<std::vector<std::uint8_t>> read_file_chunk(const fs::path& path, std::uint64_t offset, std::uint32_t length) {
  // Non-blocking open: a named pipe without a writer must not hold the disk thread.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail(Error::os_cause(errno));
  if (int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  if (offset != 0) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return fail(Error::os_cause(EINVAL));
    if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail(Error::os_cause(errno));
  }
  std::vector<std::uint8_t> buffer(std::min(length, kReadChunkCap));
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = ::read(fd.get(), buffer.data() + filled, buffer.size() - filled);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) break;  // the writing end of a pipe has gone: its end
      return fail(Error::os_cause(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  buffer.resize(filled);
  return buffer;
}

FileWorkers& default_file_workers() {
  static FileWorkers workers;
  return workers;
}

void add_file_bodies(CommandBodies& bodies, FileCommandOptions options) {
  auto downloads = [folder = options.download_folder] { return folder.empty() ? download_folder() : folder; };
  // The bodies only copy their arguments out of the call and hand the work over: the disk
  // work to the one disk thread (in call order), the file manager's waits to the bus pool.
  FileWorkers& workers = options.workers ? *options.workers : default_file_workers();
  const auto disk = workers.disk.get_executor();
  const auto bus = workers.bus.get_executor();

  bodies.set("file_meta", [disk](const CommandInput& in) -> BodyResult {
    return answer_on(disk, in, [path = in.args.string("path")]() -> BodyResult {
      auto st = stat_following_links(path);
      if (!st) return reply_error(st.error().to_string());
      if (!S_ISREG(st->st_mode)) return reply_error(std::string(texts::kOnlyFilesCanBeSent));
      std::string out = "{\"name\":";
      append_json_string(out, file_name_part(path).value_or("file"));
      out += fmt::format(",\"size\":{}}}", static_cast<std::uint64_t>(st->st_size));
      return ReplyJson{std::move(out)};
    });
  });

  bodies.set("read_chunk", [disk](const CommandInput& in) -> BodyResult {
    return answer_on(disk, in,
                     [path = in.args.string("path"), offset = in.args.u64("offset"), len = in.args.u32("len")] {
                       auto bytes = read_file_chunk(path, offset, len);
                       if (!bytes) return BodyResult(reply_error(bytes.error().to_string()));
                       return BodyResult(ReplyBytes{std::move(*bytes)});
                     });
  });

  auto notify_saved = [](Shell& app, const std::string& name, const fs::path& saved) {
    // Not translated: the English text, in its Linux wording, naming the folder used.
    const std::string body = name_download_folder(localized_text("en", texts::kSavedToDownloads), saved.parent_path());
    app.show_notification(texts::kFileReceived, fill_placeholder(body, "{name}", name));
  };

  bodies.set("save_download", [downloads, notify_saved, disk](const CommandInput& in) -> BodyResult {
    const std::string* header = find_header(in.call, "x-name");
    const std::string name = received_file_name(header ? std::optional<std::string>(*header) : std::nullopt);
    auto* raw = std::get_if<RawPayload>(&in.call.payload);
    if (!raw) return reply_error(std::string(texts::kExpectedBinaryBody));
    // Moved, not copied, and decoded on the disk thread: the GUI thread hands the body over as it came.
    return answer_on(disk, in, [downloads, notify_saved, name, raw = std::move(*raw), app = in.context.app]() mutable {
      auto bytes = raw.take();
      if (!bytes) return BodyResult(reply_error(std::string(texts::kExpectedBinaryBody)));
      auto saved = save_received_file(downloads(), name, *bytes);
      if (!saved) return BodyResult(reply_error(saved.error().to_string()));
      notify_saved(*app, name, *saved);
      return BodyResult(reply_string(saved->string()));
    });
  });

  // A received file as it arrives: download_begin opens it unnamed in the download folder,
  // download_write appends each piece (header x-download: the id), download_finish names
  // it when whole, download_abort drops it. All on the disk thread, in call order.
  auto open = std::make_shared<OpenDownloads>();
  bodies.set("download_begin", [downloads, open, disk](const CommandInput& in) -> BodyResult {
    return answer_on(disk, in,
                     [downloads, open, name = received_file_name(in.args.string("name")), size = in.args.u64("size")] {
                       auto id = open->begin(downloads(), name, size);
                       if (!id) return BodyResult(reply_error(id.error().to_string()));
                       return BodyResult(ReplyJson{fmt::format("{{\"id\":\"{}\"}}", *id)});
                     });
  });
  bodies.set("download_write", [open, disk](const CommandInput& in) -> BodyResult {
    const std::string* id = find_header(in.call, "x-download");
    auto* raw = std::get_if<RawPayload>(&in.call.payload);
    if (!raw) return reply_error(std::string(texts::kExpectedBinaryBody));
    return answer_on(disk, in, [open, id = id ? *id : std::string(), raw = std::move(*raw)]() mutable {
      auto bytes = raw.take();
      if (!bytes) return BodyResult(reply_error(std::string(texts::kExpectedBinaryBody)));
      return BodyResult(reply_result(open->write(id, *bytes)));
    });
  });
  bodies.set("download_finish", [open, notify_saved, disk](const CommandInput& in) -> BodyResult {
    return answer_on(disk, in, [open, notify_saved, id = in.args.string("id"), app = in.context.app] {
      auto saved = open->finish(id);
      if (!saved) return BodyResult(reply_error(saved.error().to_string()));
      notify_saved(*app, saved->name, saved->path);
      return BodyResult(reply_string(saved->path.string()));
    });
  });
  bodies.set("download_abort", [open, disk](const CommandInput& in) -> BodyResult {
    return answer_on(disk, in, [open, id = in.args.string("id")] {
      open->abort(id);
      return BodyResult(reply_null());
    });
  });

  // The file manager's answer and xdg-open's verdict are waited for on the bus pool, never
  // on the GUI thread nor on the engine's blocking pool.
  bodies.set("open_folder", [downloads, bus, timeout = options.file_manager_timeout_usec](const CommandInput& in) {
    return answer_on(bus, in, [path = in.args.optional_string("path"), folder = downloads(), timeout] {
      return BodyResult(reply_result(open_folder(path, folder, timeout)));
    });
  });

  bodies.set("send_file_path", [disk](const CommandInput& in) -> BodyResult {
    return answer_on(disk, in, [path = in.args.string("path"), state = in.context.state] {
      auto st = stat_following_links(path);
      if (!st || !S_ISREG(st->st_mode)) return BodyResult(reply_error(std::string(texts::kOnlyFilesCanBeSent)));
      state->route.send(command::SendFile{fs::path(path)});
      return BodyResult(reply_null());
    });
  });

  // The dialog runs on the GUI thread; its answer comes back there, and nothing waits for it.
  bodies.set("pick_and_send_file", [](const CommandInput& in) -> BodyResult {
    in.context.app->pick_file([answer = in.call.answer, state = in.context.state](std::optional<fs::path> chosen) {
      if (chosen) state->route.send(command::SendFile{*chosen});
      if (answer) answer(chosen ? reply_string(chosen->string()) : reply_null());
    });
    return std::nullopt;
  });
}

}  // namespace kestro::desktop
