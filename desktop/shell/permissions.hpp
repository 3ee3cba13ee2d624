#pragma once
// The run-time permission authority over the shell's own services: which window (by
// label) may call which service operation. Only pages served from the embedded asset set
// are ever granted anything; the program's own commands are not governed here.

#include <string>
#include <string_view>
#include <vector>

namespace kestro::shell {

// A label pattern in which "*" matches any run of characters (none included).
bool glob_match(std::string_view pattern, std::string_view label);

struct Grant {
  std::string operation;             // "service:operation", e.g. "clipboard:read_text"
  std::vector<std::string> windows;  // label patterns
};

class PermissionAuthority {
 public:
  PermissionAuthority() = default;
  PermissionAuthority(std::string capability, std::vector<Grant> grants)
      : capability_(std::move(capability)), grants_(std::move(grants)) {}

  // Whether the window labelled label, showing a page that is local (served from the
  // embedded asset set) or not, may call operation.
  bool allows(std::string_view label, std::string_view operation, bool local_page) const;
  // Every operation that some grant names, without repeats.
  std::vector<std::string> operations() const;

  const std::string& capability() const { return capability_; }
  const std::vector<Grant>& grants() const { return grants_; }

 private:
  std::string capability_;
  std::vector<Grant> grants_;
};

}  // namespace kestro::shell
