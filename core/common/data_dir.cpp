/*
 * Reads the environment on each call, so a later change to KESTRO_DATA_DIR takes effect.
 */
#include "common/data_dir.hpp"

#include <cstdlib>

#include "common/xdg.hpp"

namespace kestro {

std::filesystem::path data_dir() {
  if (const char* dir = std::getenv("KESTRO_DATA_DIR")) return std::filesystem::path(dir);
  return kestro_config_folder();
}

}  // namespace kestro
