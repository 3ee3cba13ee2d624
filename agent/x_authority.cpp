/*
 * Finds the X authority file of a login session by reading lock files and process entries under
 * the two given places. The display number leads to a lock file, the lock file to the server's
 * pid, and the pid to its command line, whose -auth path wins if it is absolute and names a
 * regular file. Otherwise the processes are searched for one tied to the session whose XAUTHORITY
 * passes the same test. A missing server is an error, while a search that finds no file succeeds
 * with an empty optional.
 */
#include "agent/x_authority.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <map>
#include <vector>

namespace kestro {

namespace {

namespace fs = std::filesystem;

// Reads up to the limit instead of asking for the size first, since files in /proc report a size
// of zero. Longer content is cut at the limit without an error; nullopt means the file could not
// be opened.
std::optional<std::string> read_small(const fs::path& file, std::size_t limit = 1 << 20) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  text.resize(limit);
  in.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// A closing NUL adds no empty part, but two in a row do: "a\0\0b" gives "a", "" and "b". Text
// after the last NUL is kept.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The error_code overload turns a missing or unreachable path into false instead of an exception.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The pid in an X server's lock file (ten digits, blank-padded).
std::optional<long> lock_pid(const fs::path& lock) {
  auto text = read_small(lock, 64);
  if (!text) return std::nullopt;
  long pid = 0;
  bool digits = false;
  for (char c : *text) {
    if (c >= '0' && c <= '9') {
      pid = pid * 10 + (c - '0');
      digits = true;
      // Tested after every digit, so pid cannot overflow however many digits follow.
      if (pid > 4'194'304) return std::nullopt;
    } else if (c != ' ' && c != '\n') {
      return std::nullopt;
    }
  }
  if (!digits || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

Result<std::optional<fs::path>> find_x_authority(const LogindSession& session, const XAuthorityPlaces& places) {
  const auto display = local_display_number(session.display);
  if (!display) return fail(fmt::format("display \"{}\" is not a local X display", session.display));

  const fs::path lock = places.tmp / fmt::format(".X{}-lock", *display);
  const auto server = lock_pid(lock);
  // A lock file can outlive its server, so the pid must also have a directory in proc.
  if (!server || !fs::exists(places.proc / std::to_string(*server))) {
    return fail(fmt::format("no X server runs on display :{}", *display));
  }
  if (auto cmdline = read_small(places.proc / std::to_string(*server) / "cmdline")) {
    auto args = split_nul(*cmdline);
    // Stopping one short keeps args[i + 1] in range; a trailing -auth without a value is ignored.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-auth" && args[i + 1].starts_with('/') && regular_file(args[i + 1]))
        return std::optional<fs::path>(args[i + 1]);
    }
  }

  // The session's processes: those the login manager marked with the session's ID, or
  // the user's processes on this display.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(places.proc, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st{};
    // A process may exit between the listing and these reads, so a failure skips the entry and the
    // search goes on.
    if (::stat(entry.path().c_str(), &st) != 0) continue;
    auto environ = read_small(entry.path() / "environ");
    if (!environ) continue;
    std::map<std::string, std::string> vars;
    for (auto& item : split_nul(*environ)) {
      auto eq = item.find('=');
      if (eq == std::string::npos) continue;
      std::string key = item.substr(0, eq);
      if (key == "XDG_SESSION_ID" || key == "DISPLAY" || key == "XAUTHORITY") vars[key] = item.substr(eq + 1);
    }
    const bool in_session = vars.count("XDG_SESSION_ID") && vars["XDG_SESSION_ID"] == session.id;
    // The owner must match too, so another user's process that merely names this display does not
    // count through this test.
    const bool on_display =
        st.st_uid == session.uid && vars.count("DISPLAY") && local_display_number(vars["DISPLAY"]) == display;
    if (!in_session && !on_display) continue;
    if (vars.count("XAUTHORITY") && vars["XAUTHORITY"].starts_with('/') && regular_file(vars["XAUTHORITY"])) {
      return std::optional<fs::path>(vars["XAUTHORITY"]);
    }
  }
  return std::optional<fs::path>();
}

}  // namespace kestro
