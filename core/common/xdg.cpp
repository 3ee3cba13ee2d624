/*
 * Resolves the base folders from the environment at each call, with no caching and without
 * creating or checking a folder.
 */
#include "common/xdg.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace kestro {
namespace {

std::filesystem::path from_variable(const char* name, const char* below_home) {
  // An empty value fails the '/' test too, so it counts as unset.
  if (const char* value = std::getenv(name); value && value[0] == '/') return value;
  return home_folder() / below_home;
}

}  // namespace

std::filesystem::path home_folder() {
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0') return home;
  // The path copies the string, which matters because a later getpwuid call may overwrite its
  // storage.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::filesystem::path xdg_config_home() { return from_variable("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path xdg_data_home() { return from_variable("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path xdg_cache_home() { return from_variable("XDG_CACHE_HOME", ".cache"); }
std::filesystem::path xdg_state_home() { return from_variable("XDG_STATE_HOME", ".local/state"); }

std::filesystem::path kestro_config_folder() { return xdg_config_home() / "kestro"; }

}  // namespace kestro
