// TLS, the trusted proxy, the update feed and the program's command line.

#include <sys/wait.h>

#include <array>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <fstream>

#include "harness.hpp"
#include "test_certificate.hpp"

namespace kestro::server::testing {
namespace {

namespace ssl = net::ssl;

TEST(Transport, TlsWithAVerifiedCertificate) {
  TempDir dir;
  const auto cert = dir.path() / "cert.pem";
  const auto key = dir.path() / "key.pem";
  make_certificate(cert, key);
  Settings settings;
  settings.data_dir = dir.path() / "data";
  settings.tls_cert = cert;
  settings.tls_key = key;
  RunningServer server(settings);

  net::io_context io;
  ssl::context context(ssl::context::tls_client);
  context.set_verify_mode(ssl::verify_peer);
  // The server's certificate is the only trust root loaded, so the handshake succeeds only if the
  // server presents a certificate that chains to this file.
  context.load_verify_file(cert.string());
  websocket::stream<beast::ssl_stream<tcp::socket>> ws(io, context);
  auto& socket = beast::get_lowest_layer(ws);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  set_receive_timeout(socket, 5);
  // The server name and the host check must both be set before the handshake. Verifying the chain
  // alone does not compare names; the callback does, against the certificate's "localhost" entry.
  SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
  ws.next_layer().set_verify_callback(ssl::host_name_verification("localhost"));
  ws.next_layer().handshake(ssl::stream_base::client);
  ws.handshake("localhost", "/ws");
  // The TLS handshake comes first, then the WebSocket upgrade inside it. A presence query with no
  // IDs needs no registered host and still gets an answer, so it shows that messages pass both
  // ways.
  ws.write(net::buffer(json{{"type", "presence"}, {"ids", json::array()}}.dump()));
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(json::parse(beast::buffers_to_string(buffer.data()))["type"], "presence");

  // Plain HTTP on the TLS port gets nothing.
  tcp::socket plain(io);
  plain.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  set_receive_timeout(plain, 5);
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  net::write(plain, net::buffer(request));
  std::array<char, 64> reply{};
  boost::system::error_code ec;
  // The error code is not checked, because a closed connection and a reply that is not HTTP are
  // both fine. On an error n is 0 and the search runs over an empty string.
  auto n = plain.read_some(net::buffer(reply), ec);
  EXPECT_EQ(std::string_view(reply.data(), n).find("HTTP/1.1 200"), std::string_view::npos);
}

TEST(Transport, TrustedProxyOnlyAndItsForwardedAddress) {
  TempDir dir;
  Settings settings;
  settings.data_dir = dir.path();
  settings.trusted_proxy = "127.0.0.1";
  RunningServer server(settings);
  auto host = register_host(server.port(), "123456789", key_of('a'));

  net::io_context io;
  websocket::stream<tcp::socket> viewer(io);
  viewer.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  set_receive_timeout(viewer.next_layer(), 5);
  // The decorator adds the header to the upgrade request, as a proxy would.
  viewer.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.set("X-Forwarded-For", "198.51.100.7, 203.0.113.9"); }));
  viewer.handshake("127.0.0.1", "/ws");
  viewer.write(net::buffer(json{{"type", "connect"}, {"device_id", "123456789"}, {"password", "pw"}}.dump()));
  // Of the two addresses the last one counts. A proxy appends the address it saw itself, while the
  // entries before it come from the client, which can write anything there.
  EXPECT_EQ(host->expect("connect")["from"], "203.0.113.9");

  // Anyone but the proxy is turned away before any HTTP.
  tcp::socket direct(io);
  direct.open(tcp::v4());
  direct.bind(tcp::endpoint(net::ip::make_address("127.0.0.2"), 0));
  direct.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  set_receive_timeout(direct, 5);
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  boost::system::error_code ec;
  // The server may already have closed the connection, so this write can fail; the error code
  // keeps it from throwing. The result that matters is the read below, which must bring no bytes.
  net::write(direct, net::buffer(request), ec);
  std::array<char, 64> reply{};
  auto n = direct.read_some(net::buffer(reply), ec);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(ec);
}

TEST(Transport, NewFeedVersionTellsOlderHostsToUpdate) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "downloads");
  std::ofstream(dir.path() / "downloads" / "latest.json") << R"({"version":"0.13.0"})";
  Settings settings;
  settings.data_dir = dir.path() / "data";
  settings.downloads_dir = dir.path() / "downloads";
  settings.feed_check_period = std::chrono::milliseconds(50);
  RunningServer server(settings);
  auto current = register_host(server.port(), "111111111", key_of('a'));  // reports 0.13.0
  WsClient old_host(server.port());
  old_host.send({{"type", "register"}, {"device_id", "222222222"}, {"device_key", key_of('b')}, {"version", "0.12.0"}});
  old_host.expect("registered");

  // The new feed is written under another name and then renamed over the old one. The rename is
  // atomic, so the server, which checks every 50 ms, never reads a half-written file.
  std::ofstream(dir.path() / "downloads" / "latest.json.new") << R"({"version":"0.14.0"})";
  std::filesystem::rename(dir.path() / "downloads" / "latest.json.new", dir.path() / "downloads" / "latest.json");
  old_host.expect("update_now");
  // This host matched the feed at 0.13.0, but it is older than 0.14.0 and must be told as well.
  current->expect("update_now");
}

struct Run {
  int status;
  std::string output;
};

// Runs the server program through the shell and returns its exit code with stdout and stderr
// merged. The arguments are not quoted, so the shell splits them at spaces. A program ended by a
// signal gives -1.
Run run_program(const std::string& args) {
  const char* binary = std::getenv("KESTRO_BINARY_DIR");
  std::string command = std::string(binary ? binary : ".") + "/kestro-server " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  std::array<char, 4096> chunk{};
  while (auto n = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
  int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(Program, HelpAndBadOptions) {
  auto help = run_program("--help");
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--listen", "--data", "--tls-cert", "--tls-key", "--trusted-proxy", "--stun", "--turn",
                             "--turn-secret", "--downloads", "--connects-per-minute", "--max-message"}) {
    EXPECT_NE(help.output.find(option), std::string::npos) << option;
  }
  // Listening on an address beyond loopback without a certificate is refused at startup with exit
  // code 2, so the command returns and does not go on serving.
  auto bad = run_program("--listen 0.0.0.0:8080");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.output.find("without TLS"), std::string::npos) << bad.output;
  for (const char* args : {"--colour blue", "--bogus", "--bogus=1", "-x"}) {
    auto unknown = run_program(args);
    EXPECT_EQ(unknown.status, 2) << args;
    // An unknown option must be reported as unknown, not as a known one that lacks its value.
    EXPECT_EQ(unknown.output.find("needs a value"), std::string::npos) << unknown.output;
    // Cuts the option name out of the arguments: "--colour blue" gives "--colour" and "--bogus=1"
    // gives "--bogus". With neither a space nor "=", find_first_of returns npos and substr keeps
    // the whole text.
    EXPECT_NE(unknown.output.find(std::string(args).substr(0, std::string(args).find_first_of(" ="))),
              std::string::npos)
        << unknown.output;
  }
  auto version = run_program("--version");
  EXPECT_EQ(version.status, 0);
  // The whole output must match, newline included. KESTRO_VERSION has to be a string literal,
  // since it is joined to its neighbours at compile time.
  EXPECT_EQ(version.output, "kestro-server " KESTRO_VERSION "\n");
}

}  // namespace
}  // namespace kestro::server::testing
