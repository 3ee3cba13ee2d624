/*
 * Looks up user interface texts by language code and English key, then fills the holes in them.
 * The language and the key must both match a table row exactly. Anything else gives the key back,
 * so an unknown language or an untranslated text appears in English. Texts with a hole keep it
 * through the lookup, and the caller fills it afterwards.
 */
#include "desktop/state/localized_text.hpp"

#include <gtest/gtest.h>

namespace kestro::desktop {
namespace {

TEST(LocalizedText, Lookups) {
  struct Case {
    std::string_view language, key, want;
  };
  // The near misses pin the exact match: "MS" and "ms-MY" do not fall back to "ms", and a trailing
  // blank or the lack of the final ellipsis makes a different key.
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
      {"zh", "{who} wants to control this computer. Open Kestro to allow or deny.",
       "{who} 想要控制这台电脑。打开 Kestro 以允许或拒绝。"},
      // The texts that would name a system facility are in the Linux wording, English included.
      {"en", "Start at login", "Start at login"},
      {"system", "Start at login", "Start at login"},
      {"ms", "Start at login", "Mula semasa log masuk"},
      {"zh", "Start at login", "登录时启动"},
      {"en", "{name} saved to Downloads/Kestro", "{name} saved to Downloads/Kestro"},
      {"ms", "{name} saved to Downloads/Kestro", "{name} disimpan ke Downloads/Kestro"},
      {"zh", "{name} saved to Downloads/Kestro", "{name} 已保存到 Downloads/Kestro"},
  };
  for (const Case& c : cases) EXPECT_EQ(localized_text(c.language, c.key), c.want) << c.language << " " << c.key;
}

TEST(LocalizedText, TableHasThirteenRowsWithTheEllipsisAsOneCharacter) {
  EXPECT_EQ(LOCALIZED_TEXTS.size(), 13u);
  // Row 2 is checked by position, so adding or moving a row above it breaks this line.
  EXPECT_EQ(LOCALIZED_TEXTS[2].english, "Connect to a device\u2026");
  for (const LocalizedText& row : LOCALIZED_TEXTS) {
    EXPECT_FALSE(row.malay.empty());
    EXPECT_FALSE(row.chinese.empty());
  }
}

// No shown text says "Windows" or names a folder the Windows way.
TEST(LocalizedText, EveryTextIsInTheLinuxWording) {
  for (const LocalizedText& row : LOCALIZED_TEXTS) {
    // The code "en" takes the fallback path, which returns the key itself, so this also checks the
    // English texts.
    for (std::string_view language : {"en", "ms", "zh"})
      EXPECT_EQ(localized_text(language, row.english).find("Windows"), std::string::npos) << row.english;
    EXPECT_EQ(localized_text("en", row.english).find('\\'), std::string::npos) << row.english;
  }
}

TEST(LocalizedText, TheDownloadFolderIsTheOneUsed) {
  struct Case {
    std::string_view folder, want;
  };
  const Case cases[] = {
      {"/home/ana/Downloads/Kestro", "a.txt saved to Downloads/Kestro"},
      {"/home/ana/Téléchargements/Kestro", "a.txt saved to Téléchargements/Kestro"},
      {"/tmp/Kestro", "a.txt saved to tmp/Kestro"},
      {"", "a.txt saved to Downloads/Kestro"},
  };
  for (const Case& c : cases) {
    // The folder goes in while {name} is still a hole. The last two parts of the path are shown,
    // so /tmp/Kestro gives tmp/Kestro, and an empty path leaves the text as it was.
    const std::string text = name_download_folder(localized_text("en", "{name} saved to Downloads/Kestro"), c.folder);
    EXPECT_EQ(fill_placeholder(text, "{name}", "a.txt"), c.want) << c.folder;
  }
  // Inserted text is not searched again. A value that contains the placeholder would otherwise be
  // replaced without end.
  EXPECT_EQ(fill_placeholder("{n} and {n}", "{n}", "{n}{n}"), "{n}{n} and {n}{n}");
  // An empty placeholder matches at every position, so it has to leave the text unchanged.
  EXPECT_EQ(fill_placeholder("no hole", "", "x"), "no hole");
}

}  // namespace
}  // namespace kestro::desktop
