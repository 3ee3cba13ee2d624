#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "capture/monitors.hpp"
#include "control/control.hpp"
#include "rate/rate.hpp"

namespace kestro::control {
namespace {

using nlohmann::json;
namespace in = channels::control_to_host;

// The messages only the input thread gives a meaning ("sys" is answered here too).
bool is_pointer_or_key_input(const channels::ControlToHost& message) {
  return std::visit(
      []<class R>(const R&) {
        return std::is_same_v<R, in::Move> || std::is_same_v<R, in::Down> || std::is_same_v<R, in::Up> ||
               std::is_same_v<R, in::Wheel> || std::is_same_v<R, in::Key> || std::is_same_v<R, in::Text>;
      },
      message);
}

json list_monitors(const ControlServices& services) {
  json list = services.list_monitors ? services.list_monitors() : capture::list_monitors();
  return list.is_array() ? list : json::array();
}

awaitable<void> send(DataChannel& channel, std::string text) {
  // A failed send is not reported anywhere; the viewer asks again or the channel is gone.
  (void)co_await channel.send_text(std::move(text));
}

}  // namespace

std::shared_ptr<input::InputGate> make_input_gate(const std::shared_ptr<CaptureTarget>& target) {
  // Aliasing pointer: the flag lives inside the target and keeps it alive.
  return std::make_shared<input::InputGate>(std::shared_ptr<const std::atomic<bool>>(target, &target->input_blocked));
}

namespace {

awaitable<void> serve_input_channel(std::shared_ptr<InputChannelParams> params) {
  auto& p = *params;
  auto& channel = *p.channel;
  auto& target = *p.target;
  auto gate = p.input_gate ? p.input_gate : make_input_gate(p.target);
  if (!p.services.set_quality) {
    p.services.set_quality = [](const std::string& mode, VideoSettings& settings) {
      rate::set_quality(settings, mode);
    };
  }
  if (!p.services.apply_viewer_clip && p.last_clip_text) {
    p.services.apply_viewer_clip = [last = p.last_clip_text](std::string text) {
      return kestro::apply_viewer_clip(std::move(text), *last);
    };
  }
  auto queue = p.services.queue_input;
  if (!queue) {
    queue = [gate](json& message, std::size_t bytes, MonitorRect rect, input::SystemActionReport& report) {
      return input::offer_input(message, bytes, rect, gate, report);
    };
  }
  // Hands the message to the input thread. While its queue is full the channel is not
  // read, so what the viewer sends waits in the inbox and then at the connection's gate:
  // the viewer's sending slows to the pace of the typing, and nothing is dropped. A
  // channel that closes meanwhile ends the session's input at once.
  auto hand_on = [&](json message, std::size_t bytes, std::string type,
                     input::SystemActionReport report) -> awaitable<bool> {
    asio::steady_timer retry(co_await asio::this_coro::executor);
    for (;;) {
      input::Admission admission = queue(message, bytes, target.rect(), report);
      if (admission == input::Admission::queued) co_return true;
      if (admission == input::Admission::too_large) {
        co_await send(channel, input_refused_message(type, bytes));
        co_return true;
      }
      retry.expires_after(kInputRetryInterval);
      co_await retry.async_wait(asio::use_awaitable);
      if (!channel.is_open()) co_return false;
      if (target.input_blocked.load()) co_return true;
    }
  };

  // A text longer than one message of the viewer's comes in parts.
  ClipParts clip_parts;

  bool opened = co_await channel.wait_open();
  if (!opened) {
    gate->close();
    co_return;
  }
  co_await send(channel, perms_message(target));
  co_await send(channel, monitors_message(target, list_monitors(p.services)));

  while (auto incoming = co_await channel.receive()) {
    // Text and binary messages are read alike; what is not JSON is dropped.
    json message = json::parse(incoming->data, nullptr, false);
    if (message.is_discarded()) continue;
    auto read = channels::read_control_to_host_document(message);

    if (!read || is_pointer_or_key_input(*read)) {
      // Input, unknown types and documents without a string "t": the input thread
      // performs what it understands and drops the rest.
      if (target.input_blocked.load()) continue;
      std::string kind(read ? channels::type_of(*read) : std::string_view(read.error().type));
      if (!co_await hand_on(std::move(message), incoming->data.size(), kind, {})) break;
    } else if (std::holds_alternative<in::MonitorsQuery>(*read)) {
      co_await send(channel, monitors_message(target, list_monitors(p.services)));
    } else if (const auto* monitor = std::get_if<in::Monitor>(&*read)) {
      std::uint64_t index = monitor->index;
      auto monitors = list_monitors(p.services);
      if (index < monitors.size()) {
        target.requested_monitor.store(index);
        asio::steady_timer pause(co_await asio::this_coro::executor, kMonitorSwitchPause);
        co_await pause.async_wait(asio::use_awaitable);
        monitors = list_monitors(p.services);
      }
      co_await send(channel, monitors_message(target, monitors));
    } else if (const auto* quality = std::get_if<in::Quality>(&*read)) {
      if (p.services.set_quality && p.video) p.services.set_quality(quality->mode, *p.video);
    } else if (const auto* clip = std::get_if<in::Clip>(&*read)) {
      auto text = clip_parts.add(*clip);
      if (text && target.clipboard.load() && p.services.apply_viewer_clip) {
        co_await p.services.apply_viewer_clip(std::move(*text));
      }
    } else if (const auto* chat = std::get_if<in::Chat>(&*read)) {
      // A line for an engine whose queue is gone is dropped by the sender.
      if (auto line = chat_line(*chat)) p.events.send(SessionEvent{p.sid, session_event::Chat{std::move(*line)}});
    } else if (const auto* sys = std::get_if<in::Sys>(&*read)) {
      // The viewer is told what happened: a lock without a login session to lock, for
      // one, must not read as done.
      if (target.input_blocked.load()) continue;
      std::string action = sys->a.value_or("");
      auto executor = co_await asio::this_coro::executor;
      input::SystemActionReport report = [executor, channel = p.channel, action](const Result<void>& outcome) {
        asio::co_spawn(executor, send(*channel, system_action_message(action, outcome)),
                       [channel](std::exception_ptr) {});
      };
      if (!co_await hand_on(std::move(message), incoming->data.size(), "sys", std::move(report))) break;
    }
  }
  // The channel is gone, and with it the session: input still waiting is not performed.
  gate->close();
}

}  // namespace

awaitable<void> input_channel_handler(InputChannelParams params) {
  // Not a coroutine itself: the parameters reach the coroutine behind one shared_ptr, so
  // no value holding closures is a coroutine argument (GCC 12 has destroyed such
  // arguments twice).
  return serve_input_channel(std::make_shared<InputChannelParams>(std::move(params)));
}

}  // namespace kestro::control
