// The signalling hub fed by a handful of peers at once. The input is a script of lines
// "<peer digit><text>": peer 0-7 sends text (a first byte of 'x' closes it instead).
// Whatever they send, every frame the hub sends is one JSON object with a string
// "type", and once every peer has gone, the hub holds no host and no session.

#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "hub.hpp"

namespace {

using namespace kestro::server;

class ScriptPeer final : public Peer {
 public:
  void send(std::string text) override {
    if (closing) return;
    auto frame = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!frame.is_object() || !frame.contains("type") || !frame["type"].is_string())
      std::fprintf(stderr, "frame: %s\n", text.c_str());
    FUZZ_CHECK(frame.is_object() && frame.contains("type") && frame["type"].is_string());
  }
  void close_after_send() override { closing = true; }
  std::size_t queued_bytes() const override { return 0; }
  bool closing = false;
  bool gone = false;
};

std::filesystem::path scratch_folder() {
  static const std::filesystem::path folder = [] {
    const std::filesystem::path scratch = fuzz_scratch_folder("kestro-fuzz-hub");
    return scratch;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static auto devices = [] {
    auto opened = DeviceStore::open(scratch_folder() / "devices.db");
    FUZZ_CHECK(opened.has_value());
    std::vector<std::unique_ptr<DeviceStore>> stores;
    stores.push_back(std::move(*opened));
    return std::make_unique<StoreWorkers<DeviceStore>>(std::move(stores));
  }();
  Settings settings;
  settings.data_dir = scratch_folder();
  settings.max_message_bytes = 4096;
  LocalRateLimits limits;
  boost::asio::io_context io;
  Hub hub(settings, *devices, io.get_executor(), limits);
  // Until the store has answered every register under way.
  auto settle = [&] {
    io.restart();
    io.run();
  };

  std::array<std::shared_ptr<ScriptPeer>, 8> peers;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    peers[i] = std::make_shared<ScriptPeer>();
    peers[i]->address = i < 4 ? "127.0.0.1" : "127.0.0." + std::to_string(i);
  }
  auto hang_up = [&](const std::shared_ptr<ScriptPeer>& peer) {
    if (peer->gone) return;
    peer->gone = true;
    peer->closing = true;
    hub.on_closed(peer);
    settle();
  };

  std::string_view script = fuzz_text(data, size);
  while (!script.empty()) {
    const std::size_t end = script.find('\n');
    std::string_view line = script.substr(0, end);
    script = end == std::string_view::npos ? std::string_view() : script.substr(end + 1);
    if (line.empty() || line[0] < '0' || line[0] > '7') continue;
    auto& peer = peers[static_cast<std::size_t>(line[0] - '0')];
    line.remove_prefix(1);
    if (peer->gone) continue;
    if (line.starts_with("x")) {
      hang_up(peer);
      continue;
    }
    if (line.size() > settings.max_message_bytes) continue;  // the transport refuses these
    hub.on_message(peer, line);
    settle();
    // The server hangs up on a peer the hub asked to close.
    for (auto& p : peers) {
      if (p->closing) hang_up(p);
    }
  }
  for (auto& p : peers) hang_up(p);
  FUZZ_CHECK(hub.hosts_online() == 0);
  FUZZ_CHECK(hub.sessions() == 0);
  return 0;
}
