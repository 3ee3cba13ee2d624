#pragma once
// The application context: everything the shell is told at start-up, fixed when the
// program is built: identity, the main window's definition, the page assets, the icon,
// the updater settings, the permission authority and the page scripts.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro_version.hpp"
#include "shell/page_assets.hpp"
#include "shell/permissions.hpp"

namespace kestro::shell {

// What the shell needs to make one window. Sizes are logical pixels.
struct WindowDefinition {
  std::string label;
  std::string page;  // path in the asset set without the leading "/", or an absolute URL
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width, min_height;
  std::optional<int> max_width, max_height;
  std::optional<int> x, y;
  bool center = false;
  bool decorations = true;  // native frame and title bar
  bool shadow = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focus = true;      // focused when created
  bool focusable = true;  // can take focus
  bool maximized = false;
  bool fullscreen = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool click_through = false;  // input passes through to what is below
  bool content_protected = false;
  bool file_drop = true;  // dropped files reach the page as drag events with paths
  bool create_at_start = true;
};

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release, build;
  std::string to_string() const;
  auto operator<=>(const SemanticVersion& other) const {
    return std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch);
  }
  bool operator==(const SemanticVersion& other) const = default;
};
// "1.2.3", optionally with "-pre" and "+build" parts; nothing for anything else.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

inline constexpr std::string_view kUpdateFeedPath = "/downloads/latest.json";

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public-key file (comment line and key line)
  nlohmann::json to_json() const;
};

struct SecuritySettings {
  bool content_security_policy = false;
  bool freeze_prototype = false;
};

struct IconImage {
  int width = 0;
  int height = 0;
  std::string rgba;  // width * height * 4 bytes
};

struct AppContext {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::vector<std::string> bundle_icons;
  std::vector<WindowDefinition> windows;  // the main window only
  nlohmann::json service_settings;        // {"updater": {...}}
  UpdaterSettings updater;
  SecuritySettings security;
  PackageInfo package;
  PermissionAuthority permissions;
  PageAssetSet assets;
  std::optional<IconImage> default_icon;
  std::vector<std::string> icon_resources;  // the program's icon in every size (Qt resources)
  std::vector<std::string> page_scripts;    // injected into every page, in this order
};

// Assembles the context from constants and the asset set. Never fails on input.
AppContext build_context(PageAssetSet assets);

// The main window's definition as the context gives it.
WindowDefinition main_window_definition();
// The permission table of the program's windows.
PermissionAuthority desktop_permissions();

inline constexpr const char* kAppVersion = kestro::kVersion;

}  // namespace kestro::shell
