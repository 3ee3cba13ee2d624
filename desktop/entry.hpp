#pragma once
// The process entry's decisions, apart from the roles' work: which role the command line
// asks for, the desktop application's switches and the support edition.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::desktop {

enum class Role { Desktop, Host, Service, InstallService, UninstallService, Version, Help };

// The role of argv[1] (exact, case-sensitive); the desktop application for anything else.
Role role_of(const std::vector<std::string>& args);

// The support choice: not the support edition, or the support edition with or without a code.
struct SupportChoice {
  bool support_edition = false;
  std::optional<std::string> code;  // non-empty, lower case
  bool operator==(const SupportChoice&) const = default;
};

// Characters while each is an ASCII letter, digit or "-"; stops at the first other one.
std::string support_code_char_filter(std::string_view text);
// The support choice an executable's path gives (its file stem), or nothing when the
// path names the normal edition.
std::optional<SupportChoice> support_from_executable(const std::filesystem::path& executable);
// The first rule that applies: "--support" (with the code after it), then the file stem.
// parse_code turns the argument after "--support" into a code (empty: none).
SupportChoice decide_edition(const std::vector<std::string>& args, const std::filesystem::path& executable,
                             std::string (*parse_code)(std::string_view));

bool has_switch(const std::vector<std::string>& args, std::string_view name);
// The argument after name, when there is one.
std::optional<std::string> switch_value(const std::vector<std::string>& args, std::string_view name);

// The argument list as the first log line shows it: ["a", "b\"c"].
std::string quoted_argument_list(const std::vector<std::string>& args);

// Every option the desktop application knows; anything else starting with "--" is an error.
// The argument after "--support" and "--enable-admin" is their value.
std::optional<std::string> unknown_option(const std::vector<std::string>& args);

}  // namespace kestro::desktop
