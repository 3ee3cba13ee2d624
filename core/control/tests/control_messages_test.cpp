/*
 * Pins the exact bytes of base64 output and of the perms and monitors messages, and the rules by
 * which chat lines are dropped or cut.
 */
#include <gtest/gtest.h>

#include "control/control.hpp"

namespace kestro::control {
namespace {

using nlohmann::json;

TEST(Base64, StandardAlphabetWithPadding) {
  // The inputs cover the three remainders modulo 3, hence two, one or no padding signs. FB FF
  // splits into the values 62, 63 and 60, which reach the last two letters of the alphabet.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8="},
  };
  for (const auto& [in, out] : cases) {
    std::vector<std::uint8_t> bytes(in.begin(), in.end());
    EXPECT_EQ(base64_encode(bytes), out) << in;
  }
}

TEST(ControlMessages, PermsAndMonitorsAreCompactWithSortedKeys) {
  CaptureTarget target(1, MonitorRect{}, Permissions{true, false, true});
  EXPECT_EQ(perms_message(target), R"({"clipboard":true,"files":false,"input":true,"t":"perms"})");
  target.input_blocked = true;
  EXPECT_EQ(perms_message(target), R"({"clipboard":true,"files":false,"input":false,"t":"perms"})");
  // The keys are out of order here, so the sorted result can't come from the input's order.
  json list = json::parse(R"([{"primary":true,"name":"M1","index":0,"width":1920,"height":1080}])");
  // The current index 1 isn't in the list: it is reported as requested, without a check against
  // the monitors.
  EXPECT_EQ(monitors_message(target, list),
            R"({"current":1,"list":[{"height":1080,"index":0,"name":"M1","primary":true,"width":1920}],)"
            R"("t":"monitors"})");
  EXPECT_EQ(monitors_message(target, json::object()), R"({"current":1,"list":[],"t":"monitors"})");
}

TEST(ChatLine, BlanksAreDroppedAndLongLinesCut) {
  EXPECT_EQ(chat_line(json{{"text", "  hi "}}), "  hi ");
  EXPECT_EQ(chat_line(json{{"text", " \t\n\xE3\x80\x80\xC2\xA0"}}), std::nullopt);  // ideographic space, nbsp
  EXPECT_EQ(chat_line(json{{"text", ""}}), std::nullopt);
  EXPECT_EQ(chat_line(json{{"text", 5}}), std::nullopt);
  EXPECT_EQ(chat_line(json::object()), std::nullopt);
  EXPECT_EQ(chat_line(json{{"text", std::string(2500, 'x')}}), std::string(2000, 'x'));
  std::string emoji = "\xF0\x9F\x98\x80";
  // Four-byte characters tell a cut by characters from one by bytes: the result must be 8000
  // bytes, not 2000.
  std::string many;
  for (int i = 0; i < 2001; ++i) many += emoji;
  auto cut = chat_line(json{{"text", many}});
  // Stops the test here on none, before cut is dereferenced.
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 2000u * 4);
  // Blank for 2000 characters, then a word: not blank, cut to the blanks.
  auto late = chat_line(json{{"text", std::string(2000, ' ') + "x"}});
  EXPECT_EQ(late, std::string(2000, ' '));
}

}  // namespace
}  // namespace kestro::control
