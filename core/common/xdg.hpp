#pragma once
// The user's folders after the XDG base-directory rules.

#include <filesystem>

namespace kestro {

// $HOME, else the password database's home of this user, else "/".
std::filesystem::path home_dir();

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::filesystem::path xdg_data_home();

}  // namespace kestro
