// Runs under its own Xvfb; xclip is the other X client.
#include "clipboard/clipboard.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "clipboard/text_encoding.hpp"
#include "clipboard/x11_clipboard.hpp"
#include "common/encoding.hpp"
#include "session_types/memory_data_channel.hpp"

// Xlib last: its macros (None among them) clash with names in the headers above.
// clang-format off
#include <X11/Xlib.h>
// clang-format on

extern char** environ;

namespace kestro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// An xclip that owns the clipboard in the foreground until someone else takes it
// or the test ends.
class XclipOwner {
 public:
  XclipOwner(const std::string& data, const std::string& target = "UTF8_STRING") {
    file_ = fs::temp_directory_path() / ("kestro-clip-" + std::to_string(::getpid()) + "-" + std::to_string(++count_));
    std::ofstream(file_, std::ios::binary) << data;
    std::vector<std::string> args = {"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", file_.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawnp(&pid_, "xclip", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Owned once the clipboard gives xclip's data back.
    for (int i = 0; i < 100; ++i) {
      if (run_output("xclip -o -selection clipboard -t '" + target + "' 2>/dev/null") == data) break;
      std::this_thread::sleep_for(20ms);
    }
  }
  ~XclipOwner() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    fs::remove(file_);
  }

 private:
  static inline int count_ = 0;
  pid_t pid_ = -1;
  fs::path file_;
};

std::string big_text(std::size_t n) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + "\n";
  s.resize(n);
  return s;
}

TEST(Clipboard, TextWrittenHereIsReadByOtherClients) {
  ASSERT_TRUE(write_clipboard_text("h\xC3\xA9llo"));
  EXPECT_EQ(run_output("xclip -o -selection clipboard"), "h\xC3\xA9llo");
  EXPECT_EQ(run_output("xclip -o -selection clipboard -t STRING"), "h\xE9llo");
  std::string targets = run_output("xclip -o -selection clipboard -t TARGETS");
  for (const char* t : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "STRING", "TEXT", "text/plain;charset=utf-8"}) {
    EXPECT_NE(targets.find(t), std::string::npos) << t;
  }
  EXPECT_EQ(read_clipboard_text(), "h\xC3\xA9llo");  // our own selection, through the server
}

TEST(Clipboard, ViewerTextIsAlsoThePrimarySelectionForTerminals) {
  ASSERT_TRUE(write_clipboard_text("pasted into a terminal"));
  EXPECT_EQ(run_output("xclip -o -selection primary"), "pasted into a terminal");
  EXPECT_EQ(run_output("xclip -o -selection clipboard"), "pasted into a terminal");
  // Another client's selection takes PRIMARY without taking the clipboard.
  ASSERT_EQ(std::system("printf other | xclip -loops 1 -selection primary -i"), 0);
  EXPECT_EQ(run_output("xclip -o -selection primary"), "other");
  EXPECT_EQ(run_output("xclip -o -selection clipboard"), "pasted into a terminal");
}

TEST(Clipboard, LargeTextGoesOutInPieces) {
  std::string text = big_text(400'000);  // above the INCR chunk size
  ASSERT_TRUE(write_clipboard_text(text));
  EXPECT_TRUE(run_output("xclip -o -selection clipboard") == text);
}

TEST(Clipboard, LargeTextFromOtherClientIsReadInPieces) {
  std::string text = big_text(2'500'000);  // xclip itself switches to INCR above about 1 MB
  XclipOwner owner(text);
  EXPECT_TRUE(read_clipboard_text() == text);
}

TEST(Clipboard, TwoOwnDisplaysExchangeLargeText) {
  X11Clipboard a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  std::string text(3 * a.incr_chunk_size() + 17, 'q');
  X11Clipboard::Content content;
  content.targets["UTF8_STRING"] = text;
  ASSERT_TRUE(a.own(content));
  EXPECT_TRUE(a.owns());
  EXPECT_TRUE(b.read("UTF8_STRING") == text);
  EXPECT_EQ(b.read("UTF8_STRING", 1000), std::nullopt);  // over the caller's limit
  EXPECT_EQ(b.read("image/png"), std::nullopt);          // refused target
  X11Clipboard::Content other;
  other.targets["UTF8_STRING"] = "b";
  ASSERT_TRUE(b.own(other));
  // a sees the selection go once its thread has read the server's notice.
  for (int i = 0; i < 200 && a.owns(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(a.owns());
  EXPECT_EQ(a.read("UTF8_STRING"), "b");
}

TEST(Clipboard, FileListsBothWays) {
  std::vector<fs::path> paths = {"/tmp/a b.txt", "/tmp/\xC3\xA9t\xC3\xA9"};
  ASSERT_TRUE(write_clipboard_files(paths));
  EXPECT_EQ(last_written_files(), paths);
  EXPECT_EQ(run_output("xclip -o -selection clipboard -t text/uri-list"),
            "file:///tmp/a%20b.txt\r\nfile:///tmp/%C3%A9t%C3%A9\r\n");
  EXPECT_EQ(run_output("xclip -o -selection clipboard -t x-special/gnome-copied-files"),
            "copy\nfile:///tmp/a%20b.txt\nfile:///tmp/%C3%A9t%C3%A9");
  EXPECT_EQ(read_clipboard_files(), paths);
  EXPECT_EQ(read_clipboard_text(), std::nullopt);  // a file list offers no text
}

TEST(Clipboard, FileListsFromOtherClientsAreCappedAt200) {
  std::string list = "# comment\r\n";
  for (int i = 0; i < 250; ++i) list += "file:///tmp/f" + std::to_string(i) + "\r\n";
  {
    XclipOwner owner(list, "text/uri-list");
    auto files = read_clipboard_files();
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 200u);
    EXPECT_EQ(files->front(), "/tmp/f0");
    EXPECT_EQ(files->back(), "/tmp/f199");
  }
  XclipOwner gnome("cut\nfile:///tmp/x\nhttp://example.invalid/y", "x-special/gnome-copied-files");
  EXPECT_EQ(read_clipboard_files(), std::vector<fs::path>{"/tmp/x"});
}

TEST(Clipboard, ClipFileEntries) {
  fs::path dir = fs::temp_directory_path() / ("kestro-entries-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "f.txt") << "12345";
  auto message = clipfiles_message({dir / "f.txt", dir / "gone", "/", dir});
  ASSERT_EQ(message["files"].size(), 2u);
  EXPECT_EQ(message["files"][0]["name"], "f.txt");
  EXPECT_EQ(message["files"][0]["size"], 5);
  EXPECT_EQ(message["files"][0]["dir"], false);
  EXPECT_EQ(message["files"][1]["path"], dir.string());
  EXPECT_EQ(message["files"][1]["dir"], true);
  EXPECT_EQ(message.dump().substr(0, 10), R"({"files":[)");
  fs::remove_all(dir);
}

// Long texts go in parts cut between characters, each part within the peer's limit;
// joined in order they give the text back.
TEST(ClipMessages, PartsWithinTheLimitJoinToTheText) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::size_t parts;  // 0: cannot be sent
  };
  const std::string euro = "\xE2\x82\xAC";
  std::string mixed;
  for (int i = 0; i < 40'000; ++i) mixed += i % 7 == 0 ? euro : i % 11 == 0 ? "\"" : i % 13 == 0 ? "\n" : "a";
  mixed += std::string(1, '\x01') + "\xF0\x9F\x98\x80";
  const std::vector<Case> cases = {
      {"short", 65'536, 1},
      {std::string(65'000, 'x'), 65'536, 1},
      {std::string(524'288, 'x'), 65'536, 9},
      {std::string(400'000, 'x'), 262'144, 2},
      {mixed, 4'096, 0},  // parts counted below
      {std::string(100, 'x'), 40, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes within {}", c.text.size(), c.limit));
    auto messages = clip_messages(c.text, c.limit);
    if (c.parts == 0 && c.limit == 40) {
      EXPECT_TRUE(messages.empty());  // not even the frame fits
      continue;
    }
    if (c.parts) EXPECT_EQ(messages.size(), c.parts);
    ClipParts parts;
    std::optional<std::string> joined;
    for (std::size_t k = 0; k < messages.size(); ++k) {
      EXPECT_LE(messages[k].size(), c.limit);
      auto doc = nlohmann::json::parse(messages[k]);
      EXPECT_EQ(doc["t"], "clip");
      if (messages.size() > 1) {
        EXPECT_EQ(doc["part"], k + 1);
        EXPECT_EQ(doc["parts"], messages.size());
      } else {
        EXPECT_FALSE(doc.contains("part"));
      }
      joined = parts.add(doc);
      if (k + 1 < messages.size()) EXPECT_EQ(joined, std::nullopt);
    }
    ASSERT_TRUE(joined);
    EXPECT_TRUE(*joined == c.text);
  }
  EXPECT_EQ(clip_messages("short", 65'536), std::vector<std::string>{R"({"t":"clip","text":"short"})"});
}

TEST(ClipMessages, PartsOutOfOrderOrOverTheLimitAreGivenUp) {
  auto part = [](std::size_t k, std::size_t n, std::string text) {
    return nlohmann::json{{"t", "clip"}, {"part", k}, {"parts", n}, {"text", std::move(text)}};
  };
  ClipParts parts;
  EXPECT_EQ(parts.add(part(1, 3, "a")), std::nullopt);
  EXPECT_EQ(parts.add(part(3, 3, "c")), std::nullopt);  // the second is missing
  EXPECT_EQ(parts.add(part(2, 3, "b")), std::nullopt);  // and nothing is gathered any more
  EXPECT_EQ(parts.add(part(1, 2, "x")), std::nullopt);
  EXPECT_EQ(parts.add(nlohmann::json{{"t", "clip"}, {"text", "whole"}}), "whole");
  EXPECT_EQ(parts.add(part(2, 2, "y")), std::nullopt);  // the whole text gave up the parts
  EXPECT_EQ(parts.add(part(1, 2, "x")), std::nullopt);
  EXPECT_EQ(parts.add(part(2, 2, "y")), "xy");
  // More than a clipboard text may be, in all.
  EXPECT_EQ(parts.add(part(1, 3, std::string(kClipboardTextLimit / 2, 'a'))), std::nullopt);
  EXPECT_EQ(parts.add(part(2, 3, std::string(kClipboardTextLimit / 2, 'b'))), std::nullopt);
  EXPECT_EQ(parts.add(part(3, 3, "c")), std::nullopt);
  EXPECT_EQ(parts.add(part(1, 1, "one of one")), "one of one");
  EXPECT_EQ(parts.add(nlohmann::json{{"t", "clip"}, {"text", 7}}), std::nullopt);
}

// A clipboard owner of its own that counts the conversions other clients ask of it:
// the text goes out in one property however long it is (the server takes big
// requests).
class CountingOwner {
 public:
  CountingOwner() : dpy_(XOpenDisplay(nullptr)) {
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    thread_ = std::thread([this] { serve(); });
  }
  ~CountingOwner() {
    stop_ = true;
    thread_.join();
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }
  // Takes the clipboard (again) with this text.
  void own(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
    XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
    XFlush(dpy_);
  }
  int text_requests() const { return text_requests_.load(); }

 private:
  void serve() {
    while (!stop_) {
      std::unique_lock lock(mutex_);
      while (XPending(dpy_) > 0) {
        XEvent event;
        XNextEvent(dpy_, &event);
        if (event.type != SelectionRequest) continue;
        const XSelectionRequestEvent& r = event.xselectionrequest;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = r.requestor;
        reply.xselection.selection = r.selection;
        reply.xselection.target = r.target;
        reply.xselection.time = r.time;
        reply.xselection.property = None;
        if (r.target == utf8_) {
          ++text_requests_;
          XChangeProperty(dpy_, r.requestor, r.property, utf8_, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
          reply.xselection.property = r.property;
        }
        XSendEvent(dpy_, r.requestor, False, NoEventMask, &reply);
        XFlush(dpy_);
      }
      lock.unlock();
      std::this_thread::sleep_for(5ms);
    }
  }

  Display* dpy_;
  Window win_ = 0;
  Atom clipboard_ = 0, utf8_ = 0;
  std::mutex mutex_;  // the display and the text
  std::string text_;
  std::atomic<int> text_requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The session side: the watcher and the viewer's clip on a control channel pair.
class ClipboardSession : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [host, viewer] = MemoryDataChannel::pair(ctx_.get_executor(), "input");
    host_ = host;
    viewer_ = viewer;
    target_ = std::make_shared<CaptureTarget>(0, MonitorRect{}, Permissions{true, true, true});
    worker_ = std::thread([this] { ctx_.run(); });
  }
  void TearDown() override {
    stop_->store(true);
    if (watch_.valid()) watch_.wait();
    work_.reset();
    worker_.join();
  }
  void start_watch() {
    watch_ = asio::co_spawn(ctx_, clipboard_watch_task(host_, stop_, last_, target_), asio::use_future);
  }
  // Viewer messages that arrive within the wait (the watcher polls every 400 ms).
  std::vector<nlohmann::json> messages_within(std::chrono::milliseconds wait, const char* only_type = nullptr) {
    std::vector<nlohmann::json> out;
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      ChannelMessage m;
      while (viewer_->try_receive(m)) {
        auto message = nlohmann::json::parse(m.data);
        if (!only_type || message["t"] == only_type) out.push_back(std::move(message));
      }
      std::this_thread::sleep_for(20ms);
    }
    return out;
  }
  // Viewer messages until the first one of this type (included), or all that came by
  // the deadline: the watcher's cycle stretches on a loaded machine.
  std::vector<nlohmann::json> messages_until(const char* type, std::chrono::milliseconds deadline = 10000ms) {
    std::vector<nlohmann::json> out;
    auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      ChannelMessage m;
      while (viewer_->try_receive(m)) {
        out.push_back(nlohmann::json::parse(m.data));
        if (out.back()["t"] == type) return out;
      }
      std::this_thread::sleep_for(20ms);
    }
    return out;
  }
  void apply(std::string text) {
    asio::co_spawn(ctx_, apply_viewer_clip(std::move(text), *last_), asio::use_future).get();
  }

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ctx_.get_executor()};
  std::thread worker_;
  std::shared_ptr<MemoryDataChannel> host_, viewer_;
  std::shared_ptr<CaptureTarget> target_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LastClipText> last_ = std::make_shared<LastClipText>();
  std::future<void> watch_;
};

TEST_F(ClipboardSession, CopyReachesViewerOnceAndViewerClipIsNotEchoed) {
  auto before = std::make_unique<XclipOwner>("copied before the session");
  start_watch();
  EXPECT_TRUE(messages_within(1000ms).empty());

  auto copy = std::make_unique<XclipOwner>("copied during the session");
  auto got = messages_until("clip");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].dump(), R"({"t":"clip","text":"copied during the session"})");

  apply("from the viewer \xE2\x82\xAC");
  EXPECT_EQ(run_output("xclip -o -selection clipboard"), "from the viewer \xE2\x82\xAC");
  EXPECT_TRUE(messages_within(1200ms).empty());
  // The same text copied again locally stays quiet while it is the viewer's last text.
  auto again = std::make_unique<XclipOwner>("from the viewer \xE2\x82\xAC");
  EXPECT_TRUE(messages_within(1200ms).empty());

  // Too long: dropped, the clipboard keeps what it had.
  apply(std::string(kClipboardTextLimit + 1, 'x'));
  EXPECT_EQ(run_output("xclip -o -selection clipboard"), "from the viewer \xE2\x82\xAC");
  EXPECT_EQ(last_->get(), "from the viewer \xE2\x82\xAC");
}

// A copied text longer than the viewer takes in one message reaches it in parts.
TEST_F(ClipboardSession, LongCopiedTextReachesTheViewerInParts) {
  host_->set_max_message_size(65'536);
  start_watch();
  messages_within(600ms);
  std::string text = big_text(400'000);
  XclipOwner owner(text);
  ClipParts parts;
  std::optional<std::string> joined;
  std::size_t count = 0;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!joined && std::chrono::steady_clock::now() < until) {
    ChannelMessage m;
    while (!joined && viewer_->try_receive(m)) {
      EXPECT_LE(m.data.size(), 65'536u);
      ++count;
      joined = parts.add(nlohmann::json::parse(m.data));
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(joined) << count << " messages";
  EXPECT_GE(count, 7u);
  EXPECT_TRUE(*joined == text);
}

TEST_F(ClipboardSession, FileListsAnnouncedUnlessWrittenHereOrFilesOff) {
  fs::path dir = fs::temp_directory_path() / ("kestro-watch-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "one.txt") << "1";
  std::ofstream(dir / "two.txt") << "22";
  start_watch();
  messages_within(600ms);

  ASSERT_TRUE(write_clipboard_files({dir / "one.txt"}));  // what a clipboard group does
  EXPECT_TRUE(messages_within(1200ms, "clipfiles").empty());

  {
    // (xclip answers every target with its data, so a "clip" with the list's text comes too)
    XclipOwner owner(file_uri(dir / "two.txt") + "\r\n" + file_uri(dir / "gone.txt") + "\r\n", "text/uri-list");
    auto got = messages_until("clip");  // the list, then its text, in one cycle
    std::erase_if(got, [](const nlohmann::json& m) { return m["t"] != "clipfiles"; });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["t"], "clipfiles");
    ASSERT_EQ(got[0]["files"].size(), 1u);
    EXPECT_EQ(got[0]["files"][0]["name"], "two.txt");
    EXPECT_EQ(got[0]["files"][0]["size"], 2);
  }
  target_->files = false;
  const std::string list = file_uri(dir / "one.txt") + "\r\n" + file_uri(dir / "two.txt") + "\r\n";
  XclipOwner owner(list, "text/uri-list");
  // The list's text comes after the watcher read the list in the same cycle.
  auto seen = messages_until("clip");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (nlohmann::json{{"t", "clip"}, {"text", list}}));
  for (const auto& m : seen) EXPECT_NE(m["t"], "clipfiles") << m.dump();
  target_->files = true;  // not announced later either, until the list changes
  EXPECT_TRUE(messages_within(1200ms, "clipfiles").empty());
  fs::remove_all(dir);
}

TEST_F(ClipboardSession, ReadsOnlyAfterANewOwnerAndNeverATextTooLongToSend) {
  // An 8 MB text on the clipboard is not fetched every round (nor ever: it could not
  // be sent); a new owner is learnt of from the server and read once.
  start_watch();
  messages_within(600ms);
  CountingOwner owner;
  owner.own(std::string(8 << 20, 'x'));
  // Read once after the owner took the clipboard, then left alone.
  for (int i = 0; i < 500 && owner.text_requests() == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(owner.text_requests(), 1);
  EXPECT_TRUE(messages_within(2000ms).empty());
  EXPECT_EQ(owner.text_requests(), 1);

  owner.own("short enough");
  auto got = messages_until("clip");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["text"], "short enough");
  EXPECT_EQ(owner.text_requests(), 2);
  EXPECT_TRUE(messages_within(1200ms).empty());
  EXPECT_EQ(owner.text_requests(), 2);
}

TEST_F(ClipboardSession, NothingReadWhileClipboardFlagOff) {
  start_watch();
  messages_within(600ms);
  target_->clipboard = false;
  auto copy = std::make_unique<XclipOwner>("while off");
  EXPECT_TRUE(messages_within(1200ms).empty());
  target_->clipboard = true;
  auto got = messages_until("clip");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["text"], "while off");
}

}  // namespace
}  // namespace kestro
