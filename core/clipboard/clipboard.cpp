#include "clipboard/clipboard.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <map>

#include "clipboard/text_encoding.hpp"
#include "clipboard/x11_clipboard.hpp"
#include "common/encoding.hpp"
#include "common/json_dump.hpp"
#include "common/log.hpp"
#include "x11/input_desktop.hpp"

namespace kestro {

namespace {

// The clipboard of the display input goes to now (it moves with the session at the
// console), opened on first use. Each display's is kept, never torn down: a blocking job
// may still use it while the process exits or after input has moved on.
X11Clipboard* shared_clipboard() {
  static std::mutex mutex;
  // Never destroyed either, so the clipboards stay reachable to the end.
  static auto* instances = new std::map<std::string, X11Clipboard*>;
  const std::string display = x11::input_display();
  std::lock_guard lock(mutex);
  if (auto it = instances->find(display); it != instances->end()) return it->second;
  auto* candidate = new X11Clipboard(display.c_str());
  if (!candidate->ok()) {
    delete candidate;  // no display yet; try again next time
    return nullptr;
  }
  instances->emplace(display, candidate);
  return candidate;
}

std::mutex g_written_mutex;
std::vector<std::filesystem::path> g_last_written_files;  // guarded by g_written_mutex

std::vector<std::filesystem::path> parse_uri_lines(std::string_view text, bool skip_first_line) {
  std::vector<std::filesystem::path> paths;
  bool first = true;
  while (!text.empty() && paths.size() < kClipboardFilesLimit) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (std::exchange(first, false) && skip_first_line) continue;  // "copy" or "cut"
    if (line.empty() || line.front() == '#') continue;
    if (auto path = path_from_file_uri(line)) paths.emplace_back(sanitize_utf8(*path));
  }
  return paths;
}

// Runs a blocking clipboard job; none when the job itself could not complete.
template <class F>
auto clipboard_job(F f) -> awaitable<std::optional<std::invoke_result_t<F>>> {
  try {
    co_return co_await run_blocking(std::move(f));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

std::string dump(const nlohmann::json& message) { return json_dump(message); }

// Bytes the character starting at text[i] takes inside a JSON string as dump writes it;
// *length is its length in the text.
std::size_t escaped_size(std::string_view text, std::size_t i, std::size_t* length) {
  const auto c = static_cast<unsigned char>(text[i]);
  std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  *length = std::min(n, text.size() - i);
  if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return 2;
  if (c < 0x20) return 6;
  return *length;
}

// A number field written with as many digits as the largest value it can have.
std::size_t int_field_size(std::size_t most) { return fmt::formatted_size("{}", most); }

// A message the viewer cannot take (longer than its limit) is reported, not dropped
// unseen; other failed sends (the channel is closing) are not retried.
awaitable<void> send_or_report(DataChannel& control, std::string message, const char* what) {
  if (message.size() > control.max_message_size()) {
    agent_log("{} not sent to the viewer: {}", what, message_too_large(message.size(), control.max_message_size()));
    co_return;
  }
  co_await control.send_text(std::move(message));
}

}  // namespace

std::vector<std::string> clip_messages(const std::string& text, std::size_t limit) {
  using channels::control_to_viewer::Clip;
  std::string whole = channels::to_text(Clip{text, std::nullopt, std::nullopt});
  if (whole.size() <= limit) return {std::move(whole)};
  // {"part":k,"parts":n,"t":"clip","text":""} with k and n at their most digits.
  const std::size_t frame = channels::to_text(Clip{"", 0, 0}).size() - 2 + 2 * int_field_size(text.size());
  if (frame >= limit) return {};
  std::vector<std::pair<std::size_t, std::size_t>> pieces;  // [first, end) of each part
  std::size_t first = 0, size = frame;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    const std::size_t cost = escaped_size(text, i, &length);
    if (size + cost > limit) {
      if (i == first) return {};
      pieces.emplace_back(first, i);
      first = i;
      size = frame;
      continue;
    }
    size += cost;
    i += length;
  }
  pieces.emplace_back(first, text.size());
  std::vector<std::string> messages;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const auto [from, to] = pieces[k];
    messages.push_back(channels::to_text(Clip{text.substr(from, to - from), k + 1, pieces.size()}));
    if (messages.back().size() > limit) return {};  // not as estimated: better nothing than a lost part
  }
  return messages;
}

std::optional<std::string> ClipParts::add(const nlohmann::json& message) {
  return add(channels::read_members<channels::control_to_host::Clip>(message));
}

std::optional<std::string> ClipParts::add(const channels::control_to_host::Clip& message) {
  if (!message.text) return std::nullopt;
  const std::size_t part = message.part.value_or(0), parts = message.parts.value_or(0);
  if (parts <= 1) {
    // Whole by itself; parts gathered so far are given up.
    next_ = parts_ = 0;
    text_.clear();
    return *message.text;
  }
  if (part == 1) {
    text_.clear();
    next_ = 1;
    parts_ = parts;
  }
  const auto& piece = *message.text;
  if (part == 0 || part != next_ || parts != parts_ || text_.size() + piece.size() > kClipboardTextLimit) {
    next_ = parts_ = 0;
    text_.clear();
    return std::nullopt;
  }
  text_ += piece;
  if (++next_ <= parts_) return std::nullopt;
  next_ = parts_ = 0;
  return std::exchange(text_, {});
}

std::optional<std::string> read_clipboard_text(std::size_t max_bytes, bool* too_large) {
  if (too_large) *too_large = false;
  X11Clipboard* clipboard = shared_clipboard();
  if (!clipboard) return std::nullopt;
  const auto timeout = std::chrono::milliseconds(1500);
  bool large = false;
  for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8"}) {
    if (auto bytes = clipboard->read(target, max_bytes, timeout, &large)) return sanitize_utf8(*bytes);
    if (large) break;  // the other forms of the same text are no shorter
  }
  if (!large) {
    if (auto bytes = clipboard->read("STRING", max_bytes, timeout, &large)) {
      std::string text = latin1_to_utf8(*bytes);
      if (text.size() <= max_bytes) return text;
      large = true;
    }
  }
  if (too_large) *too_large = large;
  return std::nullopt;
}

std::uint64_t clipboard_owner_changes() {
  static std::atomic<std::uint64_t> without_display{0};
  X11Clipboard* clipboard = shared_clipboard();
  if (!clipboard) return without_display.fetch_add(1) + 1;  // nothing to watch: always read
  return clipboard->owner_changes();
}

bool write_clipboard_text(const std::string& text) {
  X11Clipboard* clipboard = shared_clipboard();
  if (!clipboard) return false;
  X11Clipboard::Content content;
  content.targets["UTF8_STRING"] = text;
  content.targets["text/plain;charset=utf-8"] = text;
  content.targets["STRING"] = utf8_to_latin1(text);
  content.targets["TEXT"] = text;
  content.types["TEXT"] = "UTF8_STRING";
  // Terminals paste PRIMARY with Shift+Insert, the chord the viewer sends for a paste.
  content.also_primary = true;
  return clipboard->own(std::move(content));
}

std::optional<std::vector<std::filesystem::path>> read_clipboard_files() {
  X11Clipboard* clipboard = shared_clipboard();
  if (!clipboard) return std::nullopt;
  std::vector<std::filesystem::path> paths;
  if (auto list = clipboard->read("text/uri-list")) {
    paths = parse_uri_lines(*list, false);
  } else if (auto copied = clipboard->read("x-special/gnome-copied-files")) {
    paths = parse_uri_lines(*copied, true);
  }
  if (paths.empty()) return std::nullopt;
  return paths;
}

bool write_clipboard_files(const std::vector<std::filesystem::path>& paths) {
  X11Clipboard* clipboard = shared_clipboard();
  if (!clipboard) return false;
  std::string uri_list, copied = "copy";
  for (const auto& path : paths) {
    std::string uri = file_uri(path);
    uri_list += uri + "\r\n";
    copied += "\n" + uri;
  }
  X11Clipboard::Content content;
  content.targets["text/uri-list"] = std::move(uri_list);
  content.targets["x-special/gnome-copied-files"] = std::move(copied);
  if (!clipboard->own(std::move(content))) return false;
  std::lock_guard lock(g_written_mutex);
  g_last_written_files = paths;
  return true;
}

std::vector<std::filesystem::path> last_written_files() {
  std::lock_guard lock(g_written_mutex);
  return g_last_written_files;
}

std::optional<channels::control_to_viewer::ClipFile> clip_file_entry(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  std::filesystem::path trimmed(text);
  if (!trimmed.has_filename() || trimmed == trimmed.root_path()) return std::nullopt;  // "/" has no last component
  return channels::control_to_viewer::ClipFile{path.native(), trimmed.filename().native(),
                                               static_cast<std::uint64_t>(st.st_size), S_ISDIR(st.st_mode)};
}

nlohmann::json clipfiles_message(const std::vector<std::filesystem::path>& paths) {
  channels::control_to_viewer::ClipFiles message;
  for (const auto& path : paths) {
    if (auto entry = clip_file_entry(path)) message.files.push_back(std::move(*entry));
  }
  return channels::to_value(message);
}

awaitable<void> apply_viewer_clip(std::string text, LastClipText& last_clip_text) {
  if (text.size() > kClipboardTextLimit) co_return;
  last_clip_text.set(text);
  co_await clipboard_job([text = std::move(text)] { return write_clipboard_text(text); });
}

awaitable<void> clipboard_watch_task(std::shared_ptr<DataChannel> control, std::shared_ptr<std::atomic<bool>> stop_flag,
                                     std::shared_ptr<LastClipText> last_clip_text,
                                     std::shared_ptr<CaptureTarget> capture_target) {
  // Only text that can be sent is read: a longer one is not even transferred.
  auto read_text = [] {
    bool too_large = false;
    auto text = read_clipboard_text(kClipboardTextLimit, &too_large);
    return std::pair{std::move(text), too_large};
  };
  // What is on the clipboard now counts as seen, whatever the permissions.
  std::uint64_t seen_changes = clipboard_owner_changes();
  std::optional<std::string> seen_text;
  if (auto job = co_await clipboard_job(read_text)) seen_text = std::move(job->first);
  std::optional<std::vector<std::filesystem::path>> seen_files;
  if (auto job = co_await clipboard_job(read_clipboard_files)) seen_files = std::move(*job);

  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (stop_flag->load()) co_return;
    timer.expires_after(std::chrono::milliseconds(400));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!capture_target->clipboard.load()) continue;
    // The clipboard holds nothing new until some client takes it: no reading then.
    const std::uint64_t changes = clipboard_owner_changes();
    if (changes == seen_changes) continue;
    seen_changes = changes;

    if (auto job = co_await clipboard_job(read_clipboard_files)) {
      auto& files = *job;
      if (files != seen_files) {
        seen_files = files;
        if (files && capture_target->files.load() && *files != last_written_files()) {
          std::string message = dump(clipfiles_message(*files));
          co_await send_or_report(*control, std::move(message), "clipboard file list");
        }
      }
    } else {
      seen_changes = changes - 1;  // the job failed: read again next round
    }

    auto job = co_await clipboard_job(read_text);
    if (!job) {
      seen_changes = changes - 1;
      continue;
    }
    if (job->second) {
      // Too long to send; a text copied after it is new again, whatever came before.
      seen_text.reset();
      continue;
    }
    if (!job->first) continue;
    std::string& text = *job->first;
    if (seen_text && *seen_text == text) continue;
    seen_text = text;
    if (last_clip_text->equals(text)) continue;  // the viewer's own text is not sent back
    if (text.empty() || text.size() > kClipboardTextLimit) continue;
    // A text longer than the viewer takes in one message goes in parts, in order.
    auto messages = clip_messages(text, control->max_message_size());
    if (messages.empty()) {
      agent_log("clipboard text not sent to the viewer: {}",
                message_too_large(text.size(), control->max_message_size()));
      continue;
    }
    for (auto& message : messages) {
      if (!co_await control->send_text(std::move(message))) break;
    }
  }
}

}  // namespace kestro
