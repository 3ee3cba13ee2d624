#pragma once
// The few texts the native side shows itself (tray labels, notifications), looked up by
// their English wording. The pages translate their own texts.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestro::desktop {

struct LocalizedText {
  std::string_view english;
  std::string_view malay;    // "ms"
  std::string_view chinese;  // "zh"
};

inline constexpr std::array<LocalizedText, 13> LOCALIZED_TEXTS{{
    {"Open Kestro", "Buka Kestro", "打开 Kestro"},
    {"Copy device ID", "Salin ID peranti", "复制设备 ID"},
    {"Connect to a device…", "Sambung ke peranti…", "连接到设备…"},
    {"Accept connections automatically", "Terima sambungan secara automatik", "自动接受连接"},
    {"Start at login", "Mula semasa log masuk", "登录时启动"},
    {"Check for updates", "Semak kemas kini", "检查更新"},
    {"About Kestro", "Perihal Kestro", "关于 Kestro"},
    {"Quit Kestro", "Keluar Kestro", "退出 Kestro"},
    {"Incoming connection", "Sambungan masuk", "收到连接请求"},
    {"{who} wants to control this computer. Open Kestro to allow or deny.",
     "{who} ingin mengawal komputer ini. Buka Kestro untuk membenarkan atau menolak.",
     "{who} 想要控制这台电脑。打开 Kestro 以允许或拒绝。"},
    {"File received", "Fail diterima", "已收到文件"},
    {"{name} saved to Downloads/Kestro", "{name} disimpan ke Downloads/Kestro", "{name} 已保存到 Downloads/Kestro"},
    {"Message from the viewer", "Mesej daripada penonton", "来自连接者的消息"},
}};

// The English labels of the tray's check items, as set_language relabels them.
inline constexpr std::string_view kAcceptItemLabel = "Accept connections automatically";
inline constexpr std::string_view kAutostartItemLabel = "Start at login";

// The tray's update item: "Check for updates" in the language, then the running version.
std::string update_item_label(std::string_view language, std::string_view version);

// The Malay text for code "ms", the Chinese for "zh", of the row whose English key is
// exactly english; otherwise english itself.
std::string localized_text(std::string_view language, std::string_view english);

// text with every placeholder (such as "{name}") replaced by value.
std::string fill_placeholder(std::string text, std::string_view placeholder, std::string_view value);

// The received-files folder as the texts name it: the XDG download folder "Downloads"
// and its "Kestro" folder.
inline constexpr std::string_view kDownloadFolderWording = "Downloads/Kestro";

// text with kDownloadFolderWording replaced by the folder received files really went to,
// named by its last two components ("Téléchargements/Kestro" where the XDG download
// folder is ~/Téléchargements). An empty folder leaves text as it is.
std::string name_download_folder(std::string text, const std::filesystem::path& folder);

}  // namespace kestro::desktop
