// The control channel handler on the memory data channel. The input's first byte sets
// the viewer's rights (bit 0 input, bit 1 clipboard), the rest is one text message from
// the viewer a line. Whatever the viewer sends, every message the host sends is a JSON
// object with a string "t", input reaches the input queue only with the input right,
// clipboard text reaches the clipboard only with the clipboard right, and chat lines
// are valid UTF-8 within the length limit.

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/utf8.hpp"
#include "control/control.hpp"
#include "control/tests/test_support.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace kestro;
using nlohmann::json;

void check_host_message(const ChannelMessage& message) {
  FUZZ_CHECK(!message.binary);
  const auto doc = json::parse(message.data, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(doc.is_object() && doc.contains("t") && doc["t"].is_string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 1) return 0;
  const bool input_right = data[0] & 1;
  const bool clipboard_right = data[0] & 2;
  std::vector<std::string> lines;
  std::string_view script = fuzz_text(data + 1, size - 1);
  while (!script.empty() && lines.size() < 64) {
    const std::size_t end = script.find('\n');
    lines.emplace_back(script.substr(0, end));
    script = end == std::string_view::npos ? std::string_view() : script.substr(end + 1);
  }

  auto target = std::make_shared<CaptureTarget>(0, MonitorRect{0, 0, 1920, 1080},
                                                Permissions{input_right, false, clipboard_right});
  std::size_t inputs = 0, clips = 0;
  std::vector<std::string> chats;
  {
    asio::io_context io;
    auto ends = MemoryDataChannel::pair(io.get_executor(), "input");
    auto host = ends.first;
    auto viewer = ends.second;
    auto events = std::make_shared<SessionEventChannel>(io.get_executor(), 1024);
    control::InputChannelParams params;
    params.channel = host;
    params.target = target;
    params.video = std::make_shared<VideoSettings>(30, 8000);
    params.events = SessionEventSender(events);
    params.sid = "s1";
    params.services.list_monitors = [] {
      return json::parse(R"([{"index":0,"name":"M1","width":1920,"height":1080,"primary":true},
                              {"index":1,"name":"M2","width":1280,"height":1024,"primary":false}])");
    };
    params.services.set_quality = [](const std::string&, VideoSettings&) {};
    params.services.apply_viewer_clip = [&clips](std::string) -> awaitable<void> {
      ++clips;
      co_return;
    };
    params.services.queue_input = [&inputs](json&, std::size_t, MonitorRect, input::SystemActionReport& report) {
      ++inputs;
      if (report) report({});
      return input::Admission::queued;
    };
    asio::co_spawn(io, control::input_channel_handler(std::move(params)), asio::detached);
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          for (const auto& line : lines) co_await viewer->send_text(line);
          // Everything sent before a query is handled before its answer.
          co_await viewer->send_text(R"({"t":"monitors?"})");
          // The answer to the query comes after every other answer; in a fuzzer (not a
          // test) a short quiet spell after a "monitors" answer is as good as a marker.
          ChannelMessage message;
          int quiet = 0;
          bool answered = false;
          for (int polls = 0; polls < 2000 && !(answered && quiet >= 5); ++polls) {
            if (!viewer->try_receive(message)) {
              ++quiet;
              co_await control::testing::sleep_for(std::chrono::milliseconds(1));
              continue;
            }
            quiet = 0;
            check_host_message(message);
            answered = json::parse(message.data).value("t", "") == "monitors";
          }
          viewer->close();
          while (events->try_receive([&](boost::system::error_code ec, SessionEvent ev) {
            if (ec) return;
            if (auto* chat = std::get_if<session_event::Chat>(&ev.body)) chats.push_back(chat->text);
          })) {
          }
        },
        asio::detached);
    io.run();
  }
  if (!input_right) FUZZ_CHECK(inputs == 0);
  if (!clipboard_right) FUZZ_CHECK(clips == 0);
  for (const auto& chat : chats) {
    FUZZ_CHECK(nlohmann::json(chat).dump().size() > 0);  // throws on text that is not UTF-8
    FUZZ_CHECK(utf8_length(chat) <= control::kMaxChatCharacters);
  }
  return 0;
}
