/*
 * Checks how errors gather context and print, and how run_blocking hands a job's result back to a
 * coroutine. The coroutine tests spawn on a local io_context and call run, which returns once no
 * work is left, so the values can be read right after it.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <memory>

#include "common/async.hpp"

namespace kestro {
namespace {

TEST(Error, ChainPrintsOutermostFirst) {
  Error e = Error("inner").context("middle").context("outer");
  EXPECT_EQ(e.to_string(), "outer: middle: inner");
  EXPECT_EQ(e.outermost(), "outer");
  EXPECT_EQ(e.root_cause(), "inner");
}

TEST(Error, OsErrorNamesCallAndCode) {
  Error e = Error::os("open", ENOENT);
  EXPECT_EQ(e.to_string(), "open: No such file or directory (os error 2)");
  EXPECT_EQ(Error::os_cause(EACCES).to_string(), "Permission denied (os error 13)");
}

TEST(Error, WithContextLeavesSuccessAlone) {
  Result<int> ok = 5;
  // A success passes through with its value; the added text matters just for the failing case
  // below.
  EXPECT_EQ(*with_context(ok, "x"), 5);
  Result<int> bad = fail("cause");
  EXPECT_EQ(with_context(bad, "step").error().to_string(), "step: cause");
}

TEST(Async, RunBlockingReturnsToCaller) {
  asio::io_context io;
  int got = 0;
  asio::co_spawn(
      io, []() -> awaitable<int> { co_return co_await run_blocking([] { return 41 + 1; }); },
      [&](std::exception_ptr, int v) { got = v; });
  io.run();
  EXPECT_EQ(got, 42);
}

awaitable<void> read_shared_on_pool(std::shared_ptr<int> shared, bool* done) {
  for (int i = 0; i < 20; ++i) {
    // Each round moves a fresh closure with its own reference into the job.
    auto job = [shared] { return *shared; };
    int v = co_await run_blocking(std::move(job));
    EXPECT_EQ(v, 7);
  }
  // A job without a result must work too.
  auto nothing = [] {};
  co_await run_blocking(std::move(nothing));
  *done = true;
}

TEST(Async, RunBlockingKeepsCapturesAlive) {
  asio::io_context io;
  auto shared = std::make_shared<int>(7);
  bool done = false;
  asio::co_spawn(io, read_shared_on_pool(shared, &done), asio::detached);
  io.run();
  EXPECT_TRUE(done);
  // One owner left means that the jobs and the finished coroutine have released their copies.
  EXPECT_EQ(shared.use_count(), 1);
}

}  // namespace
}  // namespace kestro
