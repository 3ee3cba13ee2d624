// The program's factory against a real X server: the capture module's monitor list
// decides, and a bad index builds nothing.
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "session/session_wiring.hpp"

namespace kestro {
namespace {

TEST(SessionWiring, BadMonitorIndexComesFromTheMonitorList) {
  asio::thread_pool pool(1);
  auto signal = std::make_shared<Channel<std::string>>(pool.get_executor(), kUnbounded);
  auto factory = make_session_factory(pool.get_executor());
  PeerSessionParams params;
  params.sid = "s";
  params.signal = SignalSender(signal);
  params.video.monitor_index = 7;
  auto created = asio::co_spawn(pool, factory->create_peer_session(params), asio::use_future).get();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().to_string(), "monitor 7 not found (1 available)");
  bool offered = signal->try_receive([](boost::system::error_code, std::string) {});
  EXPECT_FALSE(offered);
  pool.join();
}

}  // namespace
}  // namespace kestro
