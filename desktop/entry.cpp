/*
 * Turns the argument list and the executable's path into start-up choices: role, support edition
 * with its code, switches, and the first option that is not known. The functions share no state
 * and report "nothing" through an empty optional, so they can be called in any order. The support
 * edition is looked for in the arguments first; only without "--support" is the file name taken
 * apart, by lowering it, matching a known stem and filtering what follows into a code.
 */
#include "entry.hpp"

#include <algorithm>
#include <array>

namespace kestro::desktop {

namespace {

// Spelled-out ASCII ranges keep the result independent of the locale; the bytes of a UTF-8 letter
// fail every test and so end a code.
bool is_code_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Changes single bytes and keeps the length, so an offset found in the lowered copy also fits the
// original text.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// Must stay lower case, since they are compared with a lowered file stem.
constexpr std::array<std::string_view, 2> kSupportStems{"kestro-fastassist", "kestrofastassist"};

}  // namespace

Role role_of(const std::vector<std::string>& args) {
  if (args.size() < 2) return Role::Desktop;
  const std::string_view first = args[1];
  if (first == "--host") return Role::Host;
  if (first == "--service") return Role::Service;
  if (first == "--install-service") return Role::InstallService;
  if (first == "--uninstall-service") return Role::UninstallService;
  if (first == "--version") return Role::Version;
  if (first == "--help") return Role::Help;
  return Role::Desktop;
}

std::string support_code_char_filter(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (!is_code_char(c)) break;
    out += c;
  }
  return out;
}

// For "Kestro-FastAssist-AB12 (1).exe" the stem matches in lower case, the rest "-AB12 (1)" loses
// its leading "-", the filter stops at the space, and the code becomes "ab12".
std::optional<SupportChoice> support_from_executable(const std::filesystem::path& executable) {
  const std::string name = executable.filename().string();
  if (name.empty()) return std::nullopt;
  // The name without its last extension; a name whose only dot leads keeps its whole name.
  const auto dot = name.find_last_of('.');
  const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  const std::string lower = ascii_lower(stem);
  for (auto prefix : kSupportStems) {
    if (!lower.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(stem).substr(prefix.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '-' || rest.front() == '_')) rest.remove_prefix(1);
    std::string code = support_code_char_filter(rest);
    while (!code.empty() && code.front() == '-') code.erase(code.begin());
    while (!code.empty() && code.back() == '-') code.pop_back();
    SupportChoice choice{true, std::nullopt};
    // A shorter remainder such as "ab" still selects the support edition, only without a code.
    if (code.size() >= 3) choice.code = ascii_lower(code);
    return choice;
  }
  return std::nullopt;
}

SupportChoice decide_edition(const std::vector<std::string>& args, const std::filesystem::path& executable,
                             std::string (*parse_code)(std::string_view)) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The first "--support" decides, even with no usable code after it; the file name is not
    // consulted then.
    if (args[i] != "--support") continue;
    SupportChoice choice{true, std::nullopt};
    if (i + 1 < args.size()) {
      std::string code = parse_code(args[i + 1]);
      if (!code.empty()) choice.code = std::move(code);
    }
    return choice;
  }
  if (auto choice = support_from_executable(executable)) return *choice;
  return SupportChoice{};
}

bool has_switch(const std::vector<std::string>& args, std::string_view name) {
  return std::ranges::find(args, name) != args.end();
}

std::optional<std::string> switch_value(const std::vector<std::string>& args, std::string_view name) {
  auto it = std::ranges::find(args, name);
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  return *std::next(it);
}

std::string quoted_argument_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : args[i]) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

std::optional<std::string> unknown_option(const std::vector<std::string>& args) {
  static constexpr std::array<std::string_view, 4> kSwitches{"--support", "--minimized", "--enable-admin",
                                                             "--from-task"};
  // Starts at 1 because args[0] is the program.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (std::ranges::find(kSwitches, arg) != kSwitches.end()) {
      if (arg == "--support" || arg == "--enable-admin") ++i;  // its value
      continue;
    }
    // Arguments without the two dashes are let through.
    if (arg.starts_with("--")) return arg;
  }
  return std::nullopt;
}

}  // namespace kestro::desktop
