/*
 * Assembles the one AppContext the shell starts from, out of build-time constants, Qt resources
 * and the page assets handed in. build_context drives it: it registers the resources, then fills
 * in identity, main window, updater settings, icons, package data, permissions and page scripts.
 * Resource registration has to come first, because the icon and the scripts are read from ":/"
 * paths. A resource that cannot be read gives an empty value and not an error.
 */
#include "shell/app_context.hpp"

#include <QFile>
#include <QImage>
#include <charconv>
#include <cstring>

#ifndef KESTRO_APP_IDENTIFIER
// A fallback: the build can define this name, like the two below, to put in its own value.
#define KESTRO_APP_IDENTIFIER "app.kestro.updates.downloads"
#endif
#ifndef KESTRO_UPDATE_PUBKEY
#define KESTRO_UPDATE_PUBKEY ""
#endif
#ifndef KESTRO_COMPANY
#define KESTRO_COMPANY "Kestro"
#endif

// The resources of the static shell library are registered on first use.
static void init_shell_resources() { Q_INIT_RESOURCE(shell); }

namespace kestro::shell {

namespace {

// The icon in the size a window icon has on this desktop.
constexpr int kWindowIconSize = 32;
// Each size needs a resource named kestro-SIZE.png; build_context makes the paths from these
// numbers without opening the files.
constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

// Returns an empty string when the resource cannot be opened, which callers cannot tell from an
// empty file. The length is passed explicitly, so zero bytes inside the data are kept.
std::string resource_text(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = file.readAll();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// Decodes the PNG into tightly packed RGBA bytes, the layout IconImage promises. An icon that is
// missing or cannot be decoded gives nothing, and the context is built without it.
std::optional<IconImage> load_default_icon() {
  QImage image(QString(":/kestro/icons/kestro-%1.png").arg(kWindowIconSize));
  if (image.isNull()) return std::nullopt;
  // Fixes the order to R, G, B, A bytes on every machine and gives the 4 bytes per pixel that the
  // copy below counts on.
  image = image.convertToFormat(QImage::Format_RGBA8888);
  IconImage icon;
  icon.width = image.width();
  icon.height = image.height();
  // The casts come before the multiplication so that it is done in size_t, not int. A 32 by 32
  // icon takes 4096 bytes.
  icon.rgba.resize(static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4);
  for (int y = 0; y < icon.height; ++y) {
    // Copied row by row through constScanLine, so the result does not depend on how QImage pads
    // its lines. At width 32 a row is 128 bytes, and row 2 starts at byte 256.
    std::memcpy(icon.rgba.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(icon.width) * 4,
                image.constScanLine(y), static_cast<std::size_t>(icon.width) * 4);
  }
  return icon;
}

// The page API comes first; each service's script adds its member only when the page API
// object exists.
std::vector<std::string> load_page_scripts() {
  std::vector<std::string> scripts;
  // The transport the page API talks through; part of the Qt WebChannel library.
  std::string api = resource_text(":/qtwebchannel/qwebchannel.js");
  // Keeps the last line of the transport from running into the first line of the page API. The two
  // are joined into one script, so the API always has its transport before it.
  api += "\n";
  api += resource_text(":/kestro/shell/page_api.js");
  scripts.push_back(std::move(api));
  for (const char* service : {"autostart", "clipboard", "dialog", "notification", "updater"}) {
    // A script that cannot be read still takes its place in the list, as empty text.
    scripts.push_back(resource_text(QString(":/kestro/shell/service_%1.js").arg(service)));
  }
  return scripts;
}

// Puts the service name before each operation: "tray" with "new" becomes "tray:new", the form the
// grants use.
std::vector<std::string> ops(std::string_view service, std::initializer_list<std::string_view> names) {
  std::vector<std::string> out;
  for (auto name : names) out.push_back(std::string(service) + ":" + std::string(name));
  return out;
}

}  // namespace

// Writes the form parse_semantic_version reads, leaving out the separator of an empty part:
// "1.2.3-rc.1+5", or just "1.2.3".
std::string SemanticVersion::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) s += "-" + pre_release;
  if (!build.empty()) s += "+" + build;
  return s;
}

// Cuts the optional parts off the end, then reads exactly three numbers from what is left. The
// build part goes first because it may contain a dash: "1.0.0+a-b" has the build "a-b" and no
// pre-release.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (v.build.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  // Splits at the first dash, so later ones stay in the pre-release: "1.2.3-rc-1" gives "rc-1".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (v.pre_release.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const auto digits = text.substr(0, dot);
    // "0" is accepted, but "01" and an empty part as in "1..3" are not.
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *parts[i]);
    // Refuses a number too large for 64 bits as well as text left after the digits; from_chars
    // takes no sign or leading space here.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return v;
}

nlohmann::json UpdaterSettings::to_json() const {
  return {{"endpoints", endpoints}, {"pubkey", pubkey}, {"windows", {{"installMode", "passive"}}}};
}

// Fields not set here keep the defaults of WindowDefinition, so the window has no maximum size or
// fixed position. The label "main" must match the name in the window list of desktop_permissions,
// or the grants would not name this window.
WindowDefinition main_window_definition() {
  WindowDefinition w;
  w.label = "main";
  w.page = "app.html";
  w.title = "Kestro";
  w.width = 1000;
  w.height = 680;
  w.min_width = 760;
  w.min_height = 520;
  w.decorations = false;  // the page draws its own title bar
  w.shadow = true;
  w.visible = true;
  w.focus = true;
  w.focusable = true;
  w.file_drop = true;
  w.create_at_start = true;
  return w;
}

PermissionAuthority desktop_permissions() {
  // Every operation below is granted to this same list; the last entry is a pattern for labels
  // that start with "session-".
  const std::vector<std::string> windows{"main", "panel", "session-*"};
  std::vector<std::vector<std::string>> sets{
      // The window service's default set of queries (28).
      ops("window", {"all_windows",        "scale_factor",
                     "inner_position",     "outer_position",
                     "inner_size",         "outer_size",
                     "is_fullscreen",      "is_minimized",
                     "is_maximized",       "is_focused",
                     "is_decorated",       "is_resizable",
                     "is_maximizable",     "is_minimizable",
                     "is_closable",        "is_visible",
                     "is_enabled",         "title",
                     "current_monitor",    "primary_monitor",
                     "monitor_from_point", "available_monitors",
                     "cursor_position",    "theme",
                     "is_always_on_top",   "activity_name",
                     "scene_identifier",   "drag_region_toggle_maximize"}),
      // The four queries the pages name themselves, granted once more on their own.
      ops("window", {"is_fullscreen", "is_maximized", "outer_position", "outer_size"}),
      ops("window", {"close", "hide", "show", "minimize", "maximize", "unmaximize", "unminimize", "toggle_maximize",
                     "set_focus", "set_fullscreen", "set_position", "set_size", "start_dragging"}),
      ops("event", {"emit", "emit_to", "listen", "unlisten"}),
      ops("app", {"bundle_type", "identifier", "name", "version", "shell_version", "supports_multiple_windows",
                  "add_listener", "remove_listener"}),
      ops("webview", {"all_webviews", "webview_position", "webview_size", "toggle_devtools"}),
      ops("image", {"new", "from_bytes", "from_path", "pixels", "size"}),
      ops("menu", {"new",
                   "create_default",
                   "append",
                   "prepend",
                   "insert",
                   "remove",
                   "remove_at",
                   "items",
                   "get",
                   "text",
                   "set_text",
                   "is_enabled",
                   "set_enabled",
                   "is_checked",
                   "set_checked",
                   "set_accelerator",
                   "set_icon",
                   "popup",
                   "set_as_app_menu",
                   "set_as_window_menu",
                   "set_as_help_menu",
                   "set_as_windows_menu"}),
      ops("path",
          {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}),
      ops("resources", {"close"}),
      ops("tray",
          {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
           "set_temp_dir", "set_icon_as_template", "set_icon_with_template", "set_menu_on_left_click"}),
      ops("clipboard", {"read_text", "write_text"}),
      ops("dialog", {"message", "open", "save"}),
      ops("notification",
          {"notify", "show", "batch", "cancel", "is_permission_granted", "request_permission", "permission_state",
           "check_permissions", "register_action_types", "register_listener", "remove_listener", "get_pending",
           "get_active", "remove_active", "create_channel", "delete_channel", "list_channels"}),
      ops("updater", {"check", "download", "install", "download_and_install"}),
      ops("autostart", {"enable", "disable", "is_enabled"}),
  };
  std::vector<Grant> grants;
  for (auto& set : sets) {
    // Flattens the sets into one grant per operation. The names are moved out, so sets is used up
    // afterwards, while the window list is copied into each grant. An operation named in two sets
    // gets two grants.
    for (auto& op : set) grants.push_back(Grant{std::move(op), windows});
  }
  return PermissionAuthority("desktop-windows", std::move(grants));
}

AppContext build_context(PageAssetSet assets) {
  // The helper stands outside the namespace because Qt's Q_INIT_RESOURCE cannot be used inside
  // one.
  init_shell_resources();
  AppContext c;
  c.product_name = "Kestro";
  c.main_binary_name = "Kestro";
  c.version = kAppVersion;
  c.identifier = KESTRO_APP_IDENTIFIER;
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};
  c.windows.push_back(main_window_definition());
  // A path on the configured server: the host of signalling and accounts serves the feed
  // (the program resolves it against the server it uses, or takes the feed of its settings).
  c.updater.endpoints = {std::string(kUpdateFeedPath)};
  c.updater.pubkey = KESTRO_UPDATE_PUBKEY;
  // Takes a copy of the updater settings as they are now, so endpoints and pubkey have to be set
  // before this line; a later change to them would not show up here.
  c.service_settings = {{"updater", c.updater.to_json()}};

  c.assets = std::move(assets);
  c.default_icon = load_default_icon();
  for (int size : kIconSizes) c.icon_resources.push_back(":/kestro/icons/kestro-" + std::to_string(size) + ".png");

  c.package.name = "Kestro";
  // A version text that does not parse becomes 0.0.0 here, while c.version above keeps the text
  // unchanged.
  c.package.version = parse_semantic_version(kAppVersion).value_or(SemanticVersion{});
  c.package.authors = KESTRO_COMPANY;
  c.package.description = "Kestro remote desktop";
  c.package.package_name = "kestro-desktop";

  c.permissions = desktop_permissions();
  c.page_scripts = load_page_scripts();
  return c;
}

}  // namespace kestro::shell
