#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <limits>
#include <unordered_set>

#include "common/log.hpp"
#include "control/control.hpp"

namespace kestro::control {
namespace {

struct SentState {
  std::int32_t x = std::numeric_limits<std::int32_t>::min();
  std::int32_t y = std::numeric_limits<std::int32_t>::min();
  bool showing = false;
  std::uint64_t handle = 0;
  bool operator==(const SentState&) const = default;
};

// The shape work on the blocking pool; a job that fails counts as no shape.
awaitable<std::optional<CursorShape>> shape_of(const std::shared_ptr<const cursor::CursorImage>& image) {
  try {
    co_return co_await run_blocking([image] { return cursor::capture_cursor_shape(*image); });
  } catch (...) {
    co_return std::nullopt;
  }
}

// An X round trip, kept off the async threads in case the display stalls.
awaitable<Result<cursor::CursorReading>> read_cursor(const std::shared_ptr<cursor::CursorSource>& source) {
  try {
    co_return co_await run_blocking([source] { return source->read(); });
  } catch (...) {
    co_return fail("reading the cursor failed");
  }
}

std::string shape_message(std::uint64_t handle, const CursorShape& shape) {
  return channels::to_text(channels::control_to_viewer::CursorShape{handle, base64_encode(shape.png), shape.width,
                                                                    shape.height, shape.hotspot_x, shape.hotspot_y});
}

std::string position_message(const cursor::CursorReading& reading, const MonitorRect& rect) {
  // Differences as 32-bit values, like the coordinates themselves.
  auto dx = static_cast<std::int32_t>(static_cast<std::uint32_t>(reading.x) - static_cast<std::uint32_t>(rect.x));
  auto dy = static_cast<std::int32_t>(static_cast<std::uint32_t>(reading.y) - static_cast<std::uint32_t>(rect.y));
  double x = static_cast<double>(dx) / static_cast<double>(rect.width == 0 ? 1 : rect.width);
  double y = static_cast<double>(dy) / static_cast<double>(rect.height == 0 ? 1 : rect.height);
  bool visible = reading.showing && x >= 0.0 && x <= 1.0 && y >= 0.0 && y <= 1.0;
  return channels::to_text(channels::control_to_viewer::Cursor{x, y, visible, reading.handle});
}

awaitable<void> poll_cursor(std::shared_ptr<CursorTaskParams> params) {
  auto& p = *params;
  auto source = p.source ? p.source : std::shared_ptr<cursor::CursorSource>(cursor::make_x11_cursor_source());
  SentState sent;
  std::unordered_set<std::uint64_t> handled_shapes;
  asio::steady_timer timer(co_await asio::this_coro::executor);

  while (!p.stop_flag->load()) {
    timer.expires_after(p.interval);
    co_await timer.async_wait(asio::use_awaitable);

    auto reading = co_await read_cursor(source);
    if (!reading) continue;
    SentState now{reading->x, reading->y, reading->showing, reading->handle};
    if (now == sent) continue;

    if (now.showing && now.handle != 0 && !handled_shapes.contains(now.handle)) {
      std::optional<CursorShape> shape;
      if (reading->image) shape = co_await shape_of(reading->image);
      if (shape) {
        // On a failed send neither the shape nor the position counts as sent: both go
        // again next round.
        std::string shape_text = shape_message(now.handle, *shape);
        if (shape_text.size() > p.channel->max_message_size()) {
          // The viewer could never take this shape: it is given up like one that
          // cannot be drawn, so the positions go on.
          agent_log("cursor shape {} not sent: {}", now.handle,
                    message_too_large(shape_text.size(), p.channel->max_message_size()));
        } else if (!co_await p.channel->send_text(std::move(shape_text))) {
          continue;
        }
      }
      handled_shapes.insert(now.handle);
    }

    if (co_await p.channel->send_text(position_message(*reading, p.target->rect()))) sent = now;
  }
}

}  // namespace

awaitable<void> cursor_task(CursorTaskParams params) {
  // Parameters behind a shared_ptr: see input_channel_handler.
  return poll_cursor(std::make_shared<CursorTaskParams>(std::move(params)));
}

}  // namespace kestro::control
