// Settings from the command line and the config file.

#include "settings.hpp"

#include <fstream>

#include "bus.hpp"
#include "harness.hpp"

namespace kestro::server::testing {
namespace {

Result<Command> parse(std::vector<std::string> args) {
  std::vector<const char*> argv{"kestro-server"};
  for (auto& arg : args) argv.push_back(arg.c_str());
  return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

TEST(Settings, GoodCommandLines) {
  auto plain = parse({"--listen", "127.0.0.1:9000", "--data=/tmp/k", "--stun", "stun:a:3478", "--stun", "stun:b:3478"});
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(plain->settings.listen_port, 9000);
  EXPECT_EQ(plain->settings.data_dir, "/tmp/k");
  EXPECT_EQ(plain->settings.database_path(), "/tmp/k/kestro-server.db");
  EXPECT_EQ(plain->settings.stun_urls.size(), 2u);
  EXPECT_EQ(plain->settings.store_location(), "/tmp/k/kestro-server.db");
  auto shared = parse({"--data=/tmp/k", "--store", "postgresql://kestro@db.example.org/kestro"});
  ASSERT_TRUE(shared) << shared.error().to_string();
  EXPECT_EQ(shared->settings.store_location(), "postgresql://kestro@db.example.org/kestro");
  for (const auto* url :
       {"redis://127.0.0.1:6379", "redis://[::1]:7000", "redis://cache.example.org", "unix:///run/r.sock"}) {
    auto node = parse({"--redis", url});
    ASSERT_TRUE(node) << url << ": " << node.error().to_string();
    EXPECT_EQ(node->settings.redis, url);
  }
  EXPECT_EQ(parse_redis_url("redis://[::1]:7000")->host, "::1");
  EXPECT_EQ(parse_redis_url("redis://[::1]:7000")->port, 7000);
  EXPECT_EQ(parse_redis_url("unix:///run/r.sock")->socket_path, "/run/r.sock");
  EXPECT_EQ(parse({"--data=/tmp/k"})->settings.redis, "");
  auto ipv6 = parse({"--listen", "[::1]:8443"});
  ASSERT_TRUE(ipv6);
  EXPECT_EQ(ipv6->settings.listen_host, "::1");
  auto proxied = parse({"--listen", "0.0.0.0:8080", "--trusted-proxy", "10.0.0.5"});
  ASSERT_TRUE(proxied) << proxied.error().to_string();
  EXPECT_EQ(parse({"--help"})->kind, Command::Kind::help);
}

TEST(Settings, BadInputIsNamed) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--listen", "localhost"}, "listen"},
      {{"--listen", "host.example:80"}, "not an IP address"},
      {{"--listen", "127.0.0.1:99999"}, "out of range"},
      {{"--listen", "0.0.0.0:8080"}, "without TLS"},
      {{"--tls-cert", "/nonexistent/cert.pem"}, "together"},
      {{"--tls-cert", "/nonexistent/c.pem", "--tls-key", "/nonexistent/k.pem"}, "/nonexistent/c.pem"},
      {{"--turn", "turn:t:3478"}, "turn-secret"},
      {{"--turn", "http://t"}, "must begin with"},
      {{"--connects-per-minute", "many"}, "not a whole number"},
      {{"--max-message", "100000"}, "out of range"},
      {{"--nonsense", "1"}, "unknown option \"--nonsense\""},
      {{"--bogus"}, "unknown option \"--bogus\""},
      {{"--bogus=1"}, "unknown option \"--bogus\""},
      {{"--data"}, "needs a value"},
      {{"--store", "/tmp/k/kestro-server.db"}, "give a postgresql:// URL"},
      {{"--redis", "127.0.0.1:6379"}, "redis: give redis://HOST:PORT or unix:///PATH"},
      {{"--redis", "redis://127.0.0.1:0"}, "is not a port"},
      {{"--redis", "redis://user:secret@127.0.0.1"}, "not supported"},
      {{"--redis", "unix://relative.sock"}, "absolute path"},
      {{"stray"}, "unexpected argument"},
      {{"--config", "/nonexistent/kestro.conf"}, "/nonexistent/kestro.conf"},
  };
  for (const auto& [args, words] : cases) {
    auto parsed = parse(args);
    ASSERT_FALSE(parsed) << args[0];
    EXPECT_NE(parsed.error().to_string().find(words), std::string::npos) << parsed.error().to_string();
  }
}

TEST(Settings, ConfigFileThenCommandLine) {
  TempDir dir;
  auto file = dir.path() / "kestro-server.conf";
  std::ofstream(file) << "# a comment\n"
                         "listen = 127.0.0.1:7000\n"
                         "stun = stun:file:3478\n"
                         "turn = turn:file:3478\n"
                         "turn-secret = s3cret\n"
                         "idle-timeout = 30\n";
  auto parsed = parse({"--config", file.string(), "--listen", "127.0.0.1:7001", "--stun", "stun:cli:3478"});
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(parsed->settings.listen_port, 7001);
  EXPECT_EQ(parsed->settings.stun_urls, std::vector<std::string>{"stun:cli:3478"});
  EXPECT_EQ(parsed->settings.turn_urls, std::vector<std::string>{"turn:file:3478"});
  EXPECT_EQ(parsed->settings.idle_timeout, std::chrono::seconds(30));

  std::ofstream(file) << "listen 127.0.0.1:7000\n";
  auto bad = parse({"--config", file.string()});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("line 1"), std::string::npos);
}

}  // namespace
}  // namespace kestro::server::testing
