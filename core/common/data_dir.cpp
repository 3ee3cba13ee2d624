#include "common/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace kestro {

std::filesystem::path data_dir() {
  if (const char* dir = std::getenv("KESTRO_DATA_DIR")) return std::filesystem::path(dir);
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
    return std::filesystem::path(xdg) / "kestro";
  std::filesystem::path home;
  if (const char* h = std::getenv("HOME"); h && h[0] != '\0') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    home = "/";
  }
  return home / ".config" / "kestro";
}

}  // namespace kestro
