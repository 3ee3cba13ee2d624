#pragma once
// The XDG base folders (XDG Base Directory Specification): a variable is used only when
// it holds an absolute path; otherwise the default below $HOME (or the passwd entry's
// home when $HOME is unset).
//
// Kestro's own folders: the desktop program and the host agent keep their files in
// $XDG_CONFIG_HOME/kestro (device identity, settings, host.json: small files a user
// may want to back up); the signalling server keeps its database in
// $XDG_DATA_HOME/kestro-server.

#include <filesystem>

namespace kestro {

std::filesystem::path home_folder();
std::filesystem::path xdg_config_home();  // ~/.config
std::filesystem::path xdg_data_home();    // ~/.local/share
std::filesystem::path xdg_cache_home();   // ~/.cache
std::filesystem::path xdg_state_home();   // ~/.local/state

// $XDG_CONFIG_HOME/kestro.
std::filesystem::path kestro_config_folder();

}  // namespace kestro
