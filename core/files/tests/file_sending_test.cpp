/*
 * Runs the host's sending side against a pair of joined test channels, with the test playing the
 * viewer. Paths go into a request queue; send_file_task answers each with a JSON "begin", binary
 * chunks and an "end", or with one "cancel", and reports the outcome to an event queue. The first
 * tests drive that task alone; the later ones start the whole session wiring, where a relay passes
 * events on with the session's id. A test must close the request queue or the channel, or the
 * tasks keep the io_context running. The FileHandoff object is shared between tests, so its flag
 * is put back after use.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/file_handoff.hpp"
#include "files/tests/test_util.hpp"

namespace kestro {
namespace {

using testing::pattern;
using testing::ScratchDir;
using testing::TestChannel;
namespace fs = std::filesystem;
using json = nlohmann::json;

// Texts and binary data are kept apart, so the order between the two kinds is not recorded.
// chunk_sizes keeps the message boundaries that joining into bytes loses.
struct Received {
  std::vector<json> texts;
  std::vector<std::size_t> chunk_sizes;
  std::string bytes;
};

// The viewer's side: takes every message until the channel closes or `count` text
// messages have come.
awaitable<void> collect(std::shared_ptr<TestChannel> viewer, Received& out, std::size_t texts_wanted) {
  // Binary messages do not count towards the total. It covers what is already in out, so a second
  // call on the same object must ask for the old number plus the new.
  while (out.texts.size() < texts_wanted) {
    auto m = co_await viewer->receive();
    if (!m) co_return;
    if (m->binary) {
      out.chunk_sizes.push_back(m->data.size());
      out.bytes += m->data;
    } else {
      out.texts.push_back(json::parse(m->data));
    }
  }
}

// ctx is declared first because the queues are built on it: members are made in this order and
// destroyed in reverse, so the queues go before their context.
struct SendRig {
  asio::io_context ctx;
  std::shared_ptr<TestChannel> host, viewer;
  std::shared_ptr<FileRequestQueue> requests = std::make_shared<FileRequestQueue>(ctx, kUnbounded);
  // Unbounded, since in most tests nobody reads the events until the run is over.
  std::shared_ptr<FileEventQueue> events = std::make_shared<FileEventQueue>(ctx, kUnbounded);
  Received received;

  // With connecting set, the channel starts out not yet open and the test has to call host->open()
  // itself.
  explicit SendRig(bool connecting = false) {
    std::tie(host, viewer) = TestChannel::pair(ctx.get_executor(), connecting);
  }
  void queue(const fs::path& p) { requests->try_send(boost::system::error_code{}, p); }
  // Sends what is queued; stops once `texts` text messages have reached the viewer.
  void run(std::size_t texts) {
    asio::co_spawn(ctx, send_file_task(host, requests, events), asio::detached);
    // The count must match what the queued paths produce: two texts for a file sent, one for a
    // failure. If it is not reached on an open channel, the queue stays open and ctx.run() does
    // not return.
    asio::co_spawn(
        ctx,
        [this, texts]() -> awaitable<void> {
          co_await collect(viewer, received, texts);
          requests->close();
        },
        asio::detached);
    ctx.run();
  }
  std::vector<FileEvent> take_events() {
    std::vector<FileEvent> out;
    bool got = true;
    // A receive that finds the queue empty does not call the handler, so got stays false and the
    // loop ends.
    while (got) {
      got = false;
      events->try_receive([&](boost::system::error_code ec, FileEvent e) {
        if (!ec) out.push_back(std::move(e)), got = true;
      });
    }
    return out;
  }
};

// The three file tasks of a session with every right, reporting to session_channel.
FileTaskParams all_file_tasks(asio::io_context& ctx, std::shared_ptr<TestChannel> host,
                              std::shared_ptr<SessionEventChannel> session_channel, std::string sid) {
  // Filled by position. Both queues are made here, so a test that wants to look at them takes them
  // from the returned struct.
  return FileTaskParams{std::move(host),
                        std::make_shared<CaptureTarget>(0, MonitorRect{}, Permissions{true, true, true}),
                        std::make_shared<FileRequestQueue>(ctx, kUnbounded),
                        std::make_shared<FileEventQueue>(ctx, kUnbounded),
                        SessionEventSender(std::move(session_channel)),
                        std::move(sid),
                        std::nullopt};
}

TEST(FileSending, OneMegabyteInExactChunks) {
  ScratchDir dir;
  std::string data = pattern(1'000'000);
  testing::write_file(dir / "big.bin", data);
  SendRig rig;
  rig.queue(dir / "big.bin");
  rig.run(2);
  ASSERT_EQ(rig.received.texts.size(), 2u);
  // The JSON library keeps object keys sorted, which makes comparing the dumped text reliable.
  EXPECT_EQ(rig.received.texts[0].dump(), R"({"name":"big.bin","size":1000000,"t":"begin"})");
  EXPECT_EQ(rig.received.texts[1].dump(), R"({"t":"end"})");
  // 65 chunks of 15,360 bytes make 998,400; the remaining 1,600 go in a 66th, sent short and not
  // padded.
  ASSERT_EQ(rig.received.chunk_sizes.size(), 66u);
  for (std::size_t i = 0; i < 65; ++i) EXPECT_EQ(rig.received.chunk_sizes[i], 15'360u);
  EXPECT_EQ(rig.received.chunk_sizes[65], 1'600u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of data.
  EXPECT_TRUE(rig.received.bytes == data);
  auto events = rig.take_events();
  ASSERT_EQ(events.size(), 4u);
  // Progress comes every 18 chunks: 18 x 15,360 = 276,480, then 552,960 and 829,440. The next step
  // would lie past the end, so Sent is the fourth and last event.
  EXPECT_EQ(std::get<file_event::Progress>(events[0]), (file_event::Progress{"big.bin", 276'480, 1'000'000, false}));
  EXPECT_EQ(std::get<file_event::Progress>(events[1]).done, 552'960u);
  EXPECT_EQ(std::get<file_event::Progress>(events[2]).done, 829'440u);
  EXPECT_EQ(std::get<file_event::Sent>(events[3]), (file_event::Sent{"big.bin", 1'000'000}));
}

TEST(FileSending, EmptyFileAndFailuresThenTheNextPath) {
  ScratchDir dir;
  testing::write_file(dir / "empty", "");
  ::mkfifo((dir / "pipe").c_str(), 0600);
  SendRig rig;
  rig.queue(dir / "missing.txt");
  rig.queue(dir.path());
  // A plain read-only open of a FIFO blocks until a writer comes. None does here, so the sender
  // has to turn this path down without waiting, or the next one would never be reached.
  rig.queue(dir / "pipe");
  rig.queue(dir / "empty");
  // Three cancels, then "begin" and "end" of the empty file.
  rig.run(5);
  auto& t = rig.received.texts;
  ASSERT_EQ(t.size(), 5u);
  std::string missing = (dir / "missing.txt").string();
  // The viewer is told why, the system's error included.
  EXPECT_EQ(
      t[0].dump(),
      json({{"t", "cancel"}, {"reason", "opening " + missing + ": No such file or directory (os error 2)"}}).dump());
  EXPECT_EQ(t[1]["reason"], "opening " + dir.path().string() + ": Is a directory (os error 21)");
  // The path exists and no system call is to blame, so this reason carries no system error.
  EXPECT_EQ(t[2]["reason"], "opening " + (dir / "pipe").string() + ": not a regular file");
  EXPECT_EQ(t[3].dump(), R"({"name":"empty","size":0,"t":"begin"})");
  EXPECT_EQ(t[4].dump(), R"({"t":"end"})");
  // An empty file is "begin" followed directly by "end", without an empty chunk between them.
  EXPECT_TRUE(rig.received.chunk_sizes.empty());
  auto events = rig.take_events();
  ASSERT_EQ(events.size(), 4u);
  // The last field is false for a file going out; the failed upload in disk_full_test.cpp has true
  // there.
  EXPECT_EQ(
      std::get<file_event::Failed>(events[0]),
      (file_event::Failed{"missing.txt", "opening " + missing + ": No such file or directory (os error 2)", false}));
  EXPECT_EQ(std::get<file_event::Failed>(events[1]).reason,
            "opening " + dir.path().string() + ": Is a directory (os error 21)");
  EXPECT_EQ(std::get<file_event::Failed>(events[2]).reason,
            "opening " + (dir / "pipe").string() + ": not a regular file");
  EXPECT_EQ(std::get<file_event::Sent>(events[3]), (file_event::Sent{"empty", 0}));
}

TEST(FileSending, SentCountsTheBytesActuallySent) {
  // /proc files report size 0 but have content.
  SendRig rig;
  rig.queue("/proc/self/status");
  rig.run(2);
  // The announced size is what the system reports, so the sender must read to the end of the file
  // instead of stopping at that number.
  EXPECT_EQ(rig.received.texts[0].dump(), R"({"name":"status","size":0,"t":"begin"})");
  auto events = rig.take_events();
  ASSERT_FALSE(events.empty());
  auto sent = std::get<file_event::Sent>(events.back());
  // The event takes its size from the bytes read, not from the 0 in "begin".
  EXPECT_EQ(sent.size, rig.received.bytes.size());
  EXPECT_GT(sent.size, 0u);
}

TEST(FileSending, TakesTheFileTheHostAgentHandedOver) {
  ScratchDir dir;
  fs::path path = dir / "report.txt";
  testing::write_file(path, "what the user could read");
  // Opened before the swap: a descriptor keeps its file even after the name is removed.
  UniqueFd handed(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(handed);
  // The path is swapped after the agent's check: the open file is what goes out.
  fs::remove(path);
  // The same name now belongs to a different file, so the two texts tell which of them was sent.
  testing::write_file(path, "swapped in later");
  FileHandoff::instance().put(path, std::move(handed));
  SendRig rig;
  rig.queue(path);
  rig.queue(path);  // nothing handed over any more: the path itself is opened
  rig.run(4);
  ASSERT_EQ(rig.received.texts.size(), 4u);
  // 24 is the length of the handed-over text; the swapped-in one has 16 bytes. The announced size
  // must therefore come from the open file, not from a fresh look at the path.
  EXPECT_EQ(rig.received.texts[0].dump(), R"({"name":"report.txt","size":24,"t":"begin"})");
  EXPECT_EQ(rig.received.bytes, "what the user could readswapped in later");
}

TEST(FileSending, RefusesAPathNotHandedOverWhenHandingIsRequired) {
  ScratchDir dir;
  testing::write_file(dir / "secret", "root only");
  testing::write_file(dir / "handed", "ok");
  // From here a path without a handed-over descriptor is refused. The rig passes no FileAccess,
  // unlike GetReadsAsTheUser, where such a path is still opened with the user's rights.
  FileHandoff::instance().set_required(true);
  FileHandoff::instance().put(dir / "handed", UniqueFd(::open((dir / "handed").c_str(), O_RDONLY | O_CLOEXEC)));
  SendRig rig;
  // The test process could read this file itself, so the refusal comes from the rule and not from
  // the file's mode.
  rig.queue(dir / "secret");
  rig.queue(dir / "handed");
  rig.run(3);
  // Put back before the assertions: a failed ASSERT leaves the function and would leave the flag
  // on for later tests.
  FileHandoff::instance().set_required(false);
  ASSERT_EQ(rig.received.texts.size(), 3u);
  std::string secret = (dir / "secret").string();
  EXPECT_EQ(rig.received.texts[0].dump(),
            json({{"t", "cancel"}, {"reason", "opening " + secret + ": not handed over by the host agent"}}).dump());
  EXPECT_EQ(rig.received.texts[1]["t"], "begin");
  EXPECT_EQ(rig.received.bytes, "ok");
  auto events = rig.take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<file_event::Failed>(events[0]).reason,
            "opening " + secret + ": not handed over by the host agent");
  EXPECT_EQ(std::get<file_event::Sent>(events[1]), (file_event::Sent{"handed", 2}));
}

TEST(FileSending, WaitsForTheChannelToOpen) {
  ScratchDir dir;
  testing::write_file(dir / "a", "aaa");
  testing::write_file(dir / "b", "bb");
  SendRig rig(/*connecting=*/true);
  rig.queue(dir / "a");
  rig.queue(dir / "b");
  // Both paths are in the queue well before the channel opens, so the task has to hold them for
  // 250 ms without failing or dropping either.
  asio::steady_timer opener(rig.ctx, std::chrono::milliseconds(250));
  opener.async_wait([&](boost::system::error_code) { rig.host->open(); });
  rig.run(4);
  ASSERT_EQ(rig.received.texts.size(), 4u);
  EXPECT_EQ(rig.received.texts[0]["name"], "a");
  // Texts 0 and 1 are the "begin" and "end" of a, so b begins at index 2.
  EXPECT_EQ(rig.received.texts[2]["name"], "b");
  EXPECT_EQ(rig.received.bytes, "aaabb");
}

TEST(FileSending, ClosedChannelFailsAtOnce) {
  ScratchDir dir;
  testing::write_file(dir / "a", "aaa");
  SendRig rig;
  // Closed before the task starts, so no byte of the file can go out.
  rig.viewer->close();
  rig.queue(dir / "a");
  asio::co_spawn(rig.ctx, send_file_task(rig.host, rig.requests, rig.events), asio::detached);
  std::vector<FileEvent> events;
  asio::co_spawn(
      rig.ctx,
      [&]() -> awaitable<void> {
        boost::system::error_code ec;
        // Waits for the event because no message can arrive on a closed channel. redirect_error
        // turns a closed queue into an error code instead of an exception.
        events.push_back(co_await rig.events->async_receive(asio::redirect_error(asio::use_awaitable, ec)));
        rig.requests->close();
      },
      asio::detached);
  rig.ctx.run();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<file_event::Failed>(events[0]), (file_event::Failed{"a", "file channel closed", false}));
}

TEST(FileSending, PausesOnTheChannelsBufferedAmount) {
  ScratchDir dir;
  // 8 MiB is 547 chunks; taken at no more than one per 100 us, they leave a sender that does not
  // wait plenty of time to fill the buffer.
  std::string data = pattern(8 << 20);
  testing::write_file(dir / "big", data);
  SendRig rig;
  rig.queue(dir / "big");
  // A slow viewer: it takes a message every 100 us.
  asio::co_spawn(rig.ctx, send_file_task(rig.host, rig.requests, rig.events), asio::detached);
  asio::co_spawn(
      rig.ctx,
      [&]() -> awaitable<void> {
        asio::steady_timer pace(rig.ctx);
        while (rig.received.texts.size() < 2) {
          auto m = co_await rig.viewer->receive();
          if (!m) break;
          if (m->binary) {
            rig.received.bytes += m->data;
          } else {
            rig.received.texts.push_back(json::parse(m->data));
          }
          // The pause follows every message, texts included, which keeps the viewer slower than
          // the sender.
          pace.expires_after(std::chrono::microseconds(100));
          co_await pace.async_wait(asio::use_awaitable);
        }
        rig.requests->close();
      },
      asio::detached);
  rig.ctx.run();
  EXPECT_TRUE(rig.received.bytes == data);
  // One chunk above the mark is allowed: a sender that finds the buffer just below kSendBufferHigh
  // may still add a whole chunk.
  EXPECT_LE(rig.host->peak_buffered(), kSendBufferHigh + kFileChunkSize);
}

TEST(FileSending, RelayCarriesTheSid) {
  asio::io_context ctx;
  auto events = std::make_shared<FileEventQueue>(ctx, kUnbounded);
  auto session_channel = std::make_shared<SessionEventChannel>(ctx, kUnbounded);
  events->try_send(boost::system::error_code{}, FileEvent{file_event::Sent{"a", 1}});
  events->try_send(boost::system::error_code{}, FileEvent{file_event::Sent{"b", 2}});
  asio::co_spawn(ctx, file_event_relay_task(events, SessionEventSender(session_channel), "s1"), asio::detached);
  // The three nested posts put the close off by a few turns of the loop, so the relay can take
  // both events first.
  asio::post(ctx, [&] { asio::post(ctx, [&] { asio::post(ctx, [&] { events->close(); }); }); });
  // Returns as soon as no work is left; the time limit matters only if the relay does not end.
  ctx.run_for(std::chrono::milliseconds(200));
  std::vector<SessionEvent> got;
  // Each call takes at most one event, so two calls fetch the two expected.
  session_channel->try_receive([&](boost::system::error_code, SessionEvent e) { got.push_back(e); });
  session_channel->try_receive([&](boost::system::error_code, SessionEvent e) { got.push_back(e); });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].sid, "s1");
  EXPECT_EQ(std::get<session_event::File>(got[1].body).event, (FileEvent{file_event::Sent{"b", 2}}));
}

TEST(FileSending, SessionWiringEndsWhenTheChannelCloses) {
  ScratchDir dir;
  testing::write_file(dir / "host.txt", "from the host");
  testing::ScratchHome home;
  asio::io_context ctx;
  auto [host, viewer] = TestChannel::pair(ctx.get_executor());
  auto session_channel = std::make_shared<SessionEventChannel>(ctx, kUnbounded);
  FileTaskParams params = all_file_tasks(ctx, host, session_channel, "sid-7");
  // Kept so that the end of the test can check that the tasks closed both queues.
  auto requests = params.file_requests;
  auto file_events = params.file_events;
  spawn_file_tasks(ctx.get_executor(), params);
  Received received;
  asio::co_spawn(
      ctx,
      [&, viewer = viewer]() -> awaitable<void> {
        std::string get = json({{"t", "get"}, {"path", (dir / "host.txt").string()}}).dump();
        co_await viewer->send_text(std::move(get));
        // Waiting for the download to finish before starting the upload fixes the order of the
        // events compared below.
        co_await collect(viewer, received, 2);
        std::string b = json({{"t", "begin"}, {"name", "up.txt"}, {"size", 2}}).dump();
        co_await viewer->send_text(std::move(b));
        std::vector<std::uint8_t> bytes = {'u', 'p'};
        co_await viewer->send_binary(std::move(bytes));
        std::string e = R"({"t":"end"})";
        co_await viewer->send_text(std::move(e));
        // A finished upload gets no reply, so a listing request follows it as a marker. Requests
        // are handled in order, so once its answer arrives the upload is done and closing the
        // channel cannot cut it short. An error reply serves as well as a listing.
        std::string probe = R"({"t":"ls","path":"/kestro-probe"})";
        co_await viewer->send_text(std::move(probe));
        co_await collect(viewer, received, 3);
        // The test closes nothing but the channel; ending the tasks and closing both queues is
        // left to the session wiring.
        viewer->close();
      },
      asio::detached);
  ctx.run();  // returns only when every task has ended
  EXPECT_EQ(received.bytes, "from the host");
  EXPECT_EQ(testing::read_file(home.downloads() / "up.txt"), "up");
  std::vector<std::string> kinds;
  for (;;) {
    bool got = false;
    session_channel->try_receive([&](boost::system::error_code ec, SessionEvent ev) {
      if (ec) return;
      got = true;
      EXPECT_EQ(ev.sid, "sid-7");
      const auto& fe = std::get<session_event::File>(ev.body).event;
      // Turns each event into a short word and name, so that one comparison checks kind, file and
      // order together.
      kinds.push_back(std::visit(
          [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, file_event::Sent>) return "sent " + v.name;
            if constexpr (std::is_same_v<T, file_event::Received>) return "received " + v.name;
            if constexpr (std::is_same_v<T, file_event::Progress>) return "progress " + v.name;
            return "failed " + v.name;
          },
          fe));
    });
    if (!got) break;
  }
  // The two-byte upload reports progress before it completes, while the small file sent reports
  // only its end.
  EXPECT_EQ(kinds, (std::vector<std::string>{"sent host.txt", "progress up.txt", "received up.txt"}));
  EXPECT_FALSE(requests->is_open());
  EXPECT_FALSE(file_events->is_open());
}

}  // namespace
}  // namespace kestro

namespace kestro {
namespace {

TEST(FileSending, SessionWiringEndsWhenTheSessionClosesItsQueuesFirst) {
  // A session that ends from the host's side closes its request queue before the channel's
  // close reaches the file tasks: they end all the same, and leave nothing running.
  testing::ScratchHome home;
  asio::io_context ctx;
  auto [host, viewer] = TestChannel::pair(ctx.get_executor());
  auto session_channel = std::make_shared<SessionEventChannel>(ctx, kUnbounded);
  FileTaskParams params = all_file_tasks(ctx, host, session_channel, "sid-9");
  auto requests = params.file_requests;
  auto file_events = params.file_events;
  spawn_file_tasks(ctx.get_executor(), params);
  // Both closes happen in one handler, the queue's first, so no task can run between them. Posting
  // it after the spawn gives the tasks a chance to start waiting.
  asio::post(ctx, [&, viewer = viewer] {
    requests->close();
    viewer->close();
  });
  // Returns at once when every task has ended; the limit only keeps a fault from hanging here.
  ctx.run_for(std::chrono::seconds(60));
  // stopped() is true when the context ran out of work and false when the time limit cut the run
  // short, so it tells the two apart.
  EXPECT_TRUE(ctx.stopped()) << "the file tasks were still running 60 s after the session closed";
  // The test closed the request queue itself, but not this one: the tasks have to do that as they
  // end.
  EXPECT_FALSE(file_events->is_open());
}

TEST(FileSending, ViewerCancelStopsTheFileBeingSent) {
  // The viewer gives up a download (it grew past its announced size, or the user
  // cancelled): the host stops sending it instead of reading on to its end.
  ScratchDir dir;
  // 16 MiB, large enough that a cancel at the first chunk arrives long before the end of the file.
  std::string data = pattern(16 << 20);
  testing::write_file(dir / "grows.log", data);
  asio::io_context ctx;
  auto [host, viewer] = TestChannel::pair(ctx.get_executor());
  auto session_channel = std::make_shared<SessionEventChannel>(ctx, kUnbounded);
  FileTaskParams params = all_file_tasks(ctx, host, session_channel, "sid-8");
  spawn_file_tasks(ctx.get_executor(), params);
  Received received;
  std::optional<file_event::Failed> failed;
  asio::co_spawn(
      ctx,
      [&, viewer = viewer]() -> awaitable<void> {
        std::string get = json({{"t", "get"}, {"path", (dir / "grows.log").string()}}).dump();
        co_await viewer->send_text(std::move(get));
        bool cancelled = false;
        for (;;) {
          auto m = co_await viewer->receive();
          if (!m) co_return;
          if (m->binary) {
            received.bytes += m->data;
            // The cancel goes out once, on the first chunk, when the file is certain to be under
            // way.
            if (!cancelled) {
              cancelled = true;
              std::string cancel = R"({"t":"cancel","reason":"larger than announced"})";
              co_await viewer->send_text(std::move(cancel));
            }
          } else {
            received.texts.push_back(json::parse(m->data));
          }
        }
      },
      asio::detached);
  // A second coroutine watches for the failure, because the first one must keep reading so that
  // anything sent after the cancel is seen. Closing the channel then ends that reader and the file
  // tasks.
  asio::co_spawn(
      ctx,
      [&, viewer = viewer]() -> awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!failed) {
          session_channel->try_receive([&](boost::system::error_code ec, SessionEvent ev) {
            if (ec) return;
            const auto& fe = std::get<session_event::File>(ev.body).event;
            // Progress events may come first; they are taken out and dropped until the failure
            // appears.
            if (auto* f = std::get_if<file_event::Failed>(&fe)) failed = *f;
          });
          timer.expires_after(std::chrono::milliseconds(5));
          // try_receive does not suspend, so without this wait the loop would hold the single
          // thread and the file tasks could not run.
          co_await timer.async_wait(asio::use_awaitable);
        }
        viewer->close();
      },
      asio::detached);
  ctx.run();
  ASSERT_TRUE(failed);
  // The viewer's own reason reaches the host's event word for word, without a prefix.
  EXPECT_EQ(*failed, (file_event::Failed{"grows.log", "larger than announced", false}));
  // Nothing after the cancel: no "end", no "cancel" back; far from the whole file.
  ASSERT_EQ(received.texts.size(), 1u);
  EXPECT_EQ(received.texts[0]["t"], "begin");
  // Chunks already on their way when the cancel arrives may still come, so the bound is half the
  // file and not one chunk.
  EXPECT_LT(received.bytes.size(), data.size() / 2);
}

}  // namespace
}  // namespace kestro
