#include "desktop/state/localized_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ui/linux_texts.hpp"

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
      {"zh", "{who} wants to control this computer. Open Kestro to allow or deny.",
       "{who} 想要控制这台电脑。打开 Kestro 以允许或拒绝。"},
      // Keys that name a Windows facility: the Linux wording, English included.
      {"en", "Start with Windows", "Start at login"},
      {"system", "Start with Windows", "Start at login"},
      {"ms", "Start with Windows", "Mula semasa log masuk"},
      {"zh", "Start with Windows", "登录时启动"},
      {"en", "{name} saved to Downloads\\Kestro", "{name} saved to Downloads/Kestro"},
      {"ms", "{name} saved to Downloads\\Kestro", "{name} disimpan ke Downloads/Kestro"},
      {"zh", "{name} saved to Downloads\\Kestro", "{name} 已保存到 Downloads/Kestro"},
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

// The compiled Linux table is the pages' file, row for row, and every native key that
// names Windows has a row there, so no shown text says "Windows".
TEST(LocalizedText, TheLinuxTableIsThePagesTable) {
  const char* source = std::getenv("KESTRO_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::ifstream in(std::string(source) + "/ui/linux-texts.js");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  std::string js = text.str();
  js = js.substr(js.find('=') + 1);
  js.erase(js.find_last_of(';'));
  const nlohmann::json table = nlohmann::json::parse(js);

  ASSERT_EQ(ui::linux_texts().size(), table.size());
  for (const ui::LinuxText& row : ui::linux_texts()) {
    const std::string key(row.key);
    ASSERT_TRUE(table.contains(key)) << key;
    EXPECT_EQ(row.en, table[key]["en"].get<std::string>()) << key;
    EXPECT_EQ(row.ms, table[key]["ms"].get<std::string>()) << key;
    EXPECT_EQ(row.zh, table[key]["zh"].get<std::string>()) << key;
    EXPECT_EQ(ui::linux_text("ms", row.key), row.ms);
    EXPECT_EQ(ui::linux_text("zh", row.key), row.zh);
    EXPECT_EQ(ui::linux_text("system", row.key), row.en);
    EXPECT_EQ(ui::linux_english(row.key), row.en);
  }
  EXPECT_EQ(ui::find_linux_text("Start with windows"), nullptr);
  EXPECT_EQ(ui::linux_text("en", "Quit Kestro"), std::nullopt);
  EXPECT_EQ(ui::linux_english("Quit Kestro"), "Quit Kestro");

  for (const LocalizedText& row : LOCALIZED_TEXTS) {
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
    const std::string text = name_download_folder(localized_text("en", "{name} saved to Downloads\\Kestro"), c.folder);
    EXPECT_EQ(fill_placeholder(text, "{name}", "a.txt"), c.want) << c.folder;
  }
  EXPECT_EQ(fill_placeholder("{n} and {n}", "{n}", "{n}{n}"), "{n}{n} and {n}{n}");
  EXPECT_EQ(fill_placeholder("no hole", "", "x"), "no hole");
}

}  // namespace
}  // namespace kestro::desktop
