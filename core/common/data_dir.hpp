#pragma once

#include <filesystem>

namespace kestro {

// The program's data folder: $KESTRO_DATA_DIR when set (even empty: the current folder),
// else $XDG_CONFIG_HOME/kestro, else ~/.config/kestro. Never fails and creates nothing.
std::filesystem::path data_dir();

}  // namespace kestro
