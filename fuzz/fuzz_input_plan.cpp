// The input planner on any message from the viewer's input channel: pointer steps stay
// on the monitor, buttons are the three X buttons, wheel deltas are clamped, typed text
// is capped and made of Unicode scalar values; the wheel accumulator loses nothing.

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "input/input_plan.hpp"

namespace {

using namespace kestro::input;

void check_steps(const std::vector<InputStep>& steps, const kestro::MonitorRect& rect) {
  std::size_t characters = 0;
  for (const InputStep& s : steps) {
    if (auto* move = std::get_if<step::Move>(&s)) {
      const std::int64_t last_x = rect.x + static_cast<std::int64_t>(rect.width == 0 ? 0 : rect.width - 1);
      const std::int64_t last_y = rect.y + static_cast<std::int64_t>(rect.height == 0 ? 0 : rect.height - 1);
      FUZZ_CHECK(move->to.x >= rect.x && move->to.x <= last_x);
      FUZZ_CHECK(move->to.y >= rect.y && move->to.y <= last_y);
    } else if (auto* button = std::get_if<step::Button>(&s)) {
      FUZZ_CHECK(button->x_button >= 1 && button->x_button <= 3);
    } else if (auto* wheel = std::get_if<step::Wheel>(&s)) {
      FUZZ_CHECK(wheel->delta >= -1200 && wheel->delta <= 1200);
    } else if (auto* character = std::get_if<step::Character>(&s)) {
      ++characters;
      FUZZ_CHECK(character->code_point <= 0x10FFFF);
      FUZZ_CHECK(character->code_point < 0xD800 || character->code_point > 0xDFFF);
    }
  }
  FUZZ_CHECK(characters <= kMaxTextCharacters);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  // The first 12 bytes place the monitor (kept within the X coordinate range), the rest
  // is the message.
  if (size < 12) return 0;
  std::int16_t x = 0, y = 0;
  std::uint16_t width = 0, height = 0;
  std::memcpy(&x, data, 2);
  std::memcpy(&y, data + 2, 2);
  std::memcpy(&width, data + 4, 2);
  std::memcpy(&height, data + 6, 2);
  std::int32_t wheel_delta = 0;
  std::memcpy(&wheel_delta, data + 8, 4);
  wheel_delta = std::clamp(wheel_delta, -1200, 1200);
  const kestro::MonitorRect rect{x, y, width, height};

  const auto message = nlohmann::json::parse(fuzz_text(data + 12, size - 12), nullptr, /*allow_exceptions=*/false);
  if (!message.is_discarded()) check_steps(plan_input(message, rect), rect);

  WheelAccumulator wheel;
  std::int64_t turned = 0;
  for (std::int32_t delta : {wheel_delta, wheel_delta / 7, -wheel_delta / 3}) {
    // A turn the other way starts afresh.
    const std::int64_t before = (delta < 0) != (wheel.remainder() < 0) ? 0 : wheel.remainder();
    const std::int32_t notches = wheel.add(delta);
    turned += notches;
    FUZZ_CHECK(static_cast<std::int64_t>(notches) * 120 + wheel.remainder() == before + delta);
    FUZZ_CHECK(wheel.remainder() > -120 && wheel.remainder() < 120);
  }
  (void)turned;
  return 0;
}
