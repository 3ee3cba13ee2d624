/*
 * Builds the replies to a viewer's request to see a host folder. list_folder reads the entries up
 * to a limit, sorts them with folders first and then by lower-cased name, and returns one JSON
 * reply; failures become an error text inside that reply. An empty path lists the root instead.
 * listing_texts then turns a reply into one message, or several when it exceeds the channel's
 * limit. Apart from a case map per thread, the functions share no state.
 */
#include "files/folder_listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <tuple>
#include <vector>

#include "channels/channels.hpp"
#include "common/error.hpp"
#include "common/json_dump.hpp"

namespace kestro {
namespace {

using Listing = channels::files_to_viewer::Ls;

nlohmann::json listing(Listing reply) { return channels::to_value(reply); }

// Leaves the entries unset, which is why listing_texts cannot split such a reply.
Listing refused_listing(const std::string& path, std::string error) {
  Listing reply{path};
  reply.error = std::move(error);
  return reply;
}

}  // namespace

// Used for sort keys, so it does not fail: when ICU cannot do the mapping, the text comes back
// unchanged.
std::string lower_case(std::string_view utf8) {
  // The root locale: no language-specific rules, but the final-sigma context rule.
  UErrorCode status = U_ZERO_ERROR;
  // Opened once per thread, at the first call there, and closed when the thread ends.
  thread_local std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), ucasemap_close);
  if (!map) return std::string(utf8);
  std::string out(utf8.size() + 16, '\0');
  // Lower case can be longer than the input. Twenty "İ" take 40 bytes and become 60, more than the
  // 56 reserved; ICU then reports the length it needs, and the second attempt has 61.
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                     static_cast<int32_t>(utf8.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(utf8);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(utf8);
}

// Ranks folders 0, other entries 1 and those without a boolean "d" 2, then compares lower-cased
// names. Folder "b" comes before file "A", and file "a" before file "B". A missing name counts as
// empty. list_folder repeats this order with its own keys, so a change here is needed there too.
bool compare_entries(const nlohmann::json& a, const nlohmann::json& b) {
  auto folder_rank = [](const nlohmann::json& e) {
    auto it = e.find("d");
    if (it == e.end() || !it->is_boolean()) return 2;
    return it->get<bool>() ? 0 : 1;
  };
  int ra = folder_rank(a), rb = folder_rank(b);
  if (ra != rb) return ra < rb;
  auto name_key = [](const nlohmann::json& e) {
    auto it = e.find("n");
    return it != e.end() && it->is_string() ? lower_case(it->get_ref<const std::string&>()) : std::string();
  };
  return name_key(a) < name_key(b);  // std::string compares as unsigned bytes
}

std::optional<nlohmann::json> folder_entry_json(int folder_fd, const char* name) {
  struct stat st{};
  // An entry can vanish between readdir and this call; it is then left out instead of failing the
  // listing.
  if (::fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  bool dir = S_ISDIR(st.st_mode);  // a link to a folder is not itself a folder
  nlohmann::json entry = nlohmann::json::object();
  entry["n"] = std::string(name);  // bytes; ill-formed UTF-8 is replaced when the reply is written
  entry["d"] = dir;
  entry["s"] = dir ? std::uint64_t{0} : static_cast<std::uint64_t>(st.st_size);
  // A time before 1970 is negative and would turn into a huge number when cast to unsigned, so it
  // is sent as null.
  if (st.st_mtim.tv_sec >= 0) {
    entry["m"] = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  } else {
    entry["m"] = nullptr;
  }
  return entry;
}

// The limit counts entries kept, not names read: ".", ".." and entries that could not be examined
// take no place.
nlohmann::json collect_folder_entries(DIR* folder, std::size_t limit) {
  nlohmann::json entries = nlohmann::json::array();
  // This descriptor belongs to the DIR stream and must not be closed here.
  int fd = ::dirfd(folder);
  while (entries.size() < limit) {
    errno = 0;
    dirent* d = ::readdir(folder);
    if (!d) break;
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    if (auto entry = folder_entry_json(fd, d->d_name)) entries.push_back(std::move(*entry));
  }
  return entries;
}

nlohmann::json drive_root_entry(const std::string& root) { return nlohmann::json{{"d", true}, {"n", root}}; }

nlohmann::json drive_roots() {
  nlohmann::json roots = nlohmann::json::array();
  struct stat st{};
  if (::stat("/", &st) == 0) roots.push_back(drive_root_entry("/"));
  return roots;
}

// An empty result means there is nothing above, and list_folder answers an empty path with the
// roots. "/home/docs/" gives "/home", "/home" gives "/", "/" gives "", and "/a//b" gives "/a".
std::string parent_path_text(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/" || p.empty()) return "";
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  std::string parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  return parent;
}

// Returns nothing when the reply is too long and cannot be split: it has no entries, or a single
// entry does not fit beside the frame.
std::optional<std::vector<std::string>> listing_texts(const nlohmann::json& reply, std::size_t limit) {
  std::string whole = json_dump(reply);
  if (whole.size() <= limit) return std::vector<std::string>{std::move(whole)};
  auto read = channels::read_files_to_viewer_document(reply);
  auto* listing = read ? std::get_if<Listing>(&*read) : nullptr;
  if (!listing || !listing->entries || !listing->entries->is_array() || listing->entries->empty()) return std::nullopt;
  const nlohmann::json entries = std::move(*listing->entries);
  // Each part is the reply without its entries, with "part" and "parts" (written here
  // with more digits than they will have) and a share of the entries.
  Listing frame = std::move(*listing);
  frame.entries = nlohmann::json::array();
  // Each part holds at least one entry, so neither number can exceed the entry count. The frame
  // measured here is thus never shorter than a real one: 1,200 entries reserve four digits even if
  // three parts result.
  frame.part = entries.size();
  frame.parts = entries.size();
  const std::size_t frame_size = channels::to_text(frame).size();
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // [first, end) of each part
  std::size_t first = 0, size = frame_size;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t entry_size = json_dump(entries[i]).size() + (i > first ? 1 : 0);  // and its comma
    // With limit 100, a frame of 40 and entries of 25, the size goes 65, then 91 with a comma; the
    // third would make 117. So [0, 2) becomes a part and the third entry starts the next one at
    // 65.
    if (size + entry_size > limit) {
      // Reached only for the very first entry, since the check below covers an entry that opens a
      // later part.
      if (i == first) return std::nullopt;
      spans.emplace_back(first, i);
      first = i;
      size = frame_size + json_dump(entries[i]).size();
      if (size > limit) return std::nullopt;
      continue;
    }
    size += entry_size;
  }
  // The last part is still open when the loop ends, and it is never empty because first always
  // points at an entry already counted.
  spans.emplace_back(first, entries.size());
  std::vector<std::string> texts;
  for (std::size_t k = 0; k < spans.size(); ++k) {
    frame.part = k + 1;
    frame.parts = spans.size();
    frame.entries = nlohmann::json(entries.begin() + static_cast<std::ptrdiff_t>(spans[k].first),
                                   entries.begin() + static_cast<std::ptrdiff_t>(spans[k].second));
    texts.push_back(channels::to_text(frame));
  }
  return texts;
}

nlohmann::json list_folder(const std::string& path) {
  if (path.empty()) return listing(Listing{"", nlohmann::json(nullptr), drive_roots()});
  // A relative path would be read against the host process's working folder.
  if (!path.starts_with('/')) return listing(refused_listing(path, kNotAFullPath));
  DIR* folder = ::opendir(path.c_str());
  // errno is read right after opendir, before another call can change it.
  if (!folder) return listing(refused_listing(path, Error::os_cause(errno).to_string()));
  // The cut comes before the sort, so a folder above the limit shows the entries the system
  // returned first, not the first by name.
  nlohmann::json entries = collect_folder_entries(folder, kFolderListingLimit);
  ::closedir(folder);
  if (entries.size() >= 2) {
    // The order of compare_entries, with each entry's keys computed once.
    struct Keyed {
      int rank;
      std::string name;
      std::size_t position;  // keeps the sort stable without std::stable_sort's deprecated buffer
      nlohmann::json entry;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(entries.size());
    for (auto& e : entries) {
      // A braced list is evaluated from left to right, so rank and name are read before the entry
      // is moved away.
      keyed.push_back(
          {e["d"].get<bool>() ? 0 : 1, lower_case(e["n"].get_ref<const std::string&>()), keyed.size(), std::move(e)});
    }
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
      // Position settles names that differ only in case, such as "A" and "a", which keep the order
      // in which they were read.
      return std::tie(a.rank, a.name, a.position) < std::tie(b.rank, b.name, b.position);
    });
    entries = nlohmann::json::array();
    for (auto& k : keyed) entries.push_back(std::move(k.entry));
  }
  return listing(Listing{path, nlohmann::json(parent_path_text(path)), std::move(entries)});
}

}  // namespace kestro
