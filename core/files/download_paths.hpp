#pragma once
// Where received files go and what they are called.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kestro {

// The default folder for received files: the XDG download folder (XDG_DOWNLOAD_DIR
// of user-dirs.dirs, else ~/Downloads) followed by "Kestro". Only computes the path:
// nothing is created or checked, and it cannot fail. Without HOME the base is the
// system's temporary folder.
std::filesystem::path download_folder();
// The same for a given home folder, reading <config_home>/user-dirs.dirs
// (config_home empty: <home>/.config).
std::filesystem::path download_folder_in(const std::filesystem::path& home,
                                         const std::filesystem::path& config_home = {});

// The file name an incoming name is saved under: the last component of name read as
// a Windows path ("/" and "\" both separate, a drive prefix is dropped), trimmed of
// white space, "file" when nothing usable is left.
std::string download_base_name(std::string_view name);

// The first of folder/base, folder/"stem (2).ext", folder/"stem (3).ext", ... whose
// metadata cannot be read.
std::filesystem::path unique_download_path(const std::filesystem::path& folder, std::string_view name);

// The numbered candidate k of that sequence (k = 1: the base name itself).
std::filesystem::path download_candidate(const std::filesystem::path& folder, const std::string& base, unsigned k);

// Creates the received file exclusively (never through a link, never over an
// existing file), taking the next numbered name while a name is taken. Returns the
// open descriptor and the path; an error carries the context "creating {path}".
struct CreatedFile {
  int fd = -1;
  std::filesystem::path path;
};
Result<CreatedFile> create_download_file(const std::filesystem::path& folder, std::string_view name);

// A received file while it arrives. Where the file system allows, it has no name until
// it is whole (O_TMPFILE), so a process killed half way leaves nothing behind; elsewhere
// it is created under its final name at once and path is set from the start.
struct IncomingFile {
  int fd = -1;
  std::filesystem::path folder;
  std::string name;            // as the sender gave it
  std::filesystem::path path;  // empty while the file has no name
};
// Opens the file for name in folder; an error carries the context "creating {path}".
Result<IncomingFile> open_incoming_file(const std::filesystem::path& folder, std::string_view name);
// Gives a whole file its name, the first free one of the numbered sequence, never through
// a link or over an existing file. Returns the path; the descriptor stays open.
Result<std::filesystem::path> publish_incoming_file(IncomingFile& file);
// Closes the file and removes whatever part of it has a name.
void discard_incoming_file(IncomingFile& file);

}  // namespace kestro
