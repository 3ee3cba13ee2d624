#pragma once
// Folder listings for the viewer's file browser: the "ls" reply.

#include <dirent.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

inline constexpr std::size_t kFolderListingLimit = 5000;
// Why a relative path from the viewer is refused.
inline constexpr const char* kNotAFullPath = "not a full path";

// The complete "ls" reply for path: {"entries","parent","path","t":"ls"}, the
// file-system roots for "" (parent null), or {"error","path","t":"ls"} when the
// folder cannot be listed or the path is not a full one. Blocking.
nlohmann::json list_folder(const std::string& path);

// The roots the viewer starts from: "/" on Linux, when it can be read.
nlohmann::json drive_roots();
nlohmann::json drive_root_entry(const std::string& root);

// Up to limit entries {d, m, n, s} of an open folder, in enumeration order; entries
// that cannot be read are skipped and do not count. Links are listed as files.
nlohmann::json collect_folder_entries(DIR* folder, std::size_t limit);
// One entry from its name and lstat data; none when it cannot be read.
std::optional<nlohmann::json> folder_entry_json(int folder_fd, const char* name);

// The listing order: folders first, then files, each by name with full Unicode
// lower-casing, compared as UTF-8 bytes; ties keep their order (stable sort).
bool compare_entries(const nlohmann::json& a, const nlohmann::json& b);
// Full Unicode lower-casing (final sigma included).
std::string lower_case(std::string_view utf8);

// A listing reply as texts of at most limit bytes each: the reply itself when it fits;
// otherwise its entries, in order, spread over several "ls" replies that each carry
// the path, the parent, "part" (1, 2, ...) and "parts" (how many there are), which the
// viewer joins. None when even one entry does not fit.
std::optional<std::vector<std::string>> listing_texts(const nlohmann::json& reply, std::size_t limit);

// The folder above path ("" for a root), a trailing separator not counting.
std::string parent_path_text(const std::string& path);

}  // namespace kestro
