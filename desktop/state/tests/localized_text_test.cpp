#include "desktop/state/localized_text.hpp"

#include <gtest/gtest.h>

namespace kestro::desktop {
namespace {

TEST(LocalizedText, Lookups) {
  struct Case {
    std::string_view language, key, want;
  };
  const Case cases[] = {
      {"ms", "Quit Kestro", "Keluar Kestro"},
      {"zh", "Quit Kestro", "退出 Kestro"},
      {"en", "Quit Kestro", "Quit Kestro"},
      {"MS", "Quit Kestro", "Quit Kestro"},
      {"ms-MY", "Quit Kestro", "Quit Kestro"},
      {"zh-CN", "Quit Kestro", "Quit Kestro"},
      {"system", "Quit Kestro", "Quit Kestro"},
      {"", "Quit Kestro", "Quit Kestro"},
      {"ms", "Quit", "Quit"},
      {"zh", "quit kestro", "quit kestro"},
      {"ms", "Quit Kestro ", "Quit Kestro "},
      {"zh", "Connect to a device", "Connect to a device"},
      {"zh", "Connect to a device…", "连接到设备…"},
      {"ms", "Start at login", "Mula semasa log masuk"},
      {"zh", "{who} wants to control this computer. Open Kestro to allow or deny.",
       "{who} 想要控制这台电脑。打开 Kestro 以允许或拒绝。"},
      {"ms", "{name} saved to Downloads/Kestro", "{name} disimpan ke Downloads/Kestro"},
  };
  for (const Case& c : cases) EXPECT_EQ(localized_text(c.language, c.key), c.want) << c.language << " " << c.key;
}

TEST(LocalizedText, TableHasThirteenRowsWithTheEllipsisAsOneCharacter) {
  EXPECT_EQ(LOCALIZED_TEXTS.size(), 13u);
  EXPECT_EQ(LOCALIZED_TEXTS[2].english, "Connect to a device\u2026");
  for (const LocalizedText& row : LOCALIZED_TEXTS) {
    EXPECT_FALSE(row.malay.empty());
    EXPECT_FALSE(row.chinese.empty());
  }
}

}  // namespace
}  // namespace kestro::desktop
