// The notifications engine events call for, as shown: translated, in the Linux wording.

#include "desktop/engine_events.hpp"

#include <gtest/gtest.h>

namespace kestro::desktop {
namespace {

// The file name comes from the event and the folder from the path. In the last case the file was
// stored as "a (2).txt", yet the text says "a.txt", followed by the path's last two folders, "Muat
// Turun/Kestro".
TEST(EngineEventNotifications, AReceivedFileNamesTheFolderItWentTo) {
  struct Case {
    std::string_view language, path, title, body;
  };
  const Case cases[] = {
      {"en", "/home/ana/Downloads/Kestro/a.txt", "File received", "a.txt saved to Downloads/Kestro"},
      {"ms", "/home/ana/Downloads/Kestro/a.txt", "Fail diterima", "a.txt disimpan ke Downloads/Kestro"},
      {"zh", "/home/ana/Downloads/Kestro/a.txt", "已收到文件", "a.txt 已保存到 Downloads/Kestro"},
      {"ms", "/home/ana/Muat Turun/Kestro/a (2).txt", "Fail diterima", "a.txt disimpan ke Muat Turun/Kestro"},
  };
  for (const Case& c : cases) {
    UiState state;
    // The notification is made without a language; notification_texts translates it afterwards, so
    // one event can be shown in any of the languages.
    auto notification =
        handle_engine_event(state, EngineEvent{event::File{file_event::Received{"a.txt", std::string(c.path), 3}}});
    ASSERT_TRUE(notification);
    EXPECT_EQ(notification_texts(*notification, std::string(c.language)),
              (std::pair<std::string, std::string>{std::string(c.title), std::string(c.body)}))
        << c.language << " " << c.path;
  }
}

// Compares only the body, the second of the two texts, where the name from the event is inserted
// into the translated sentence.
TEST(EngineEventNotifications, AnIncomingRequestIsTranslatedWithItsName) {
  UiState state;
  auto notification = handle_engine_event(state, EngineEvent{event::Request{"s1", "Ana"}});
  ASSERT_TRUE(notification);
  EXPECT_EQ(notification_texts(*notification, "zh").second, "Ana 想要控制这台电脑。打开 Kestro 以允许或拒绝。");
}

}  // namespace
}  // namespace kestro::desktop
