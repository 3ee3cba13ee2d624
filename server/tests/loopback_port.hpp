// A loopback port for a program a test starts and names by port.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <fstream>
#include <random>

namespace kestro::server::testing {

// A port nobody listens on, below the kernel's range for outgoing connections: a port the
// kernel hands out for bind(0) is also what the next outgoing connection of any test running
// beside this one may take as its own, so the program started on it can find it busy.
inline std::uint16_t free_port() {
  unsigned ephemeral_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  const unsigned low = 10000;
  const unsigned high = ephemeral_low > low + 1000 ? ephemeral_low - 1 : 32767;
  std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<unsigned> pick(low, high);
  boost::asio::io_context io;
  for (int attempt = 0; attempt < 200; ++attempt) {
    boost::asio::ip::tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    const boost::asio::ip::tcp::endpoint endpoint{boost::asio::ip::make_address("127.0.0.1"),
                                                  static_cast<std::uint16_t>(pick(random))};
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) return endpoint.port();
  }
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

}  // namespace kestro::server::testing
