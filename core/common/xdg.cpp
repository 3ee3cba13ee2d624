#include "common/xdg.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace kestro {

std::filesystem::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && h[0] != '\0') return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::filesystem::path xdg_data_home() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return xdg;
  return home_dir() / ".local" / "share";
}

}  // namespace kestro
