/*
 * Decides whether a window label may call an operation: allows looks for a grant with exactly that
 * operation name and a label pattern that glob_match accepts. Without such a grant the answer is
 * no.
 */
#include "shell/permissions.hpp"

#include <algorithm>

namespace kestro::shell {

bool glob_match(std::string_view pattern, std::string_view label) {
  // Iterative matching with one backtrack point: linear in practice, no recursion.
  std::size_t p = 0, s = 0, star = std::string_view::npos, resume = 0;
  while (s < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = s;
    } else if (p < pattern.size() && pattern[p] == label[s]) {
      ++p;
      ++s;
    } else if (star != std::string_view::npos) {
      // Let the last star take one more character and retry from there. For "*-b" against "a-a-b"
      // the dash at 1 matches, the "a" at 2 fails against "b", and matching resumes at 2.
      p = star + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool PermissionAuthority::allows(std::string_view label, std::string_view operation, bool local_page) const {
  if (!local_page) return false;
  return std::ranges::any_of(grants_, [&](const Grant& grant) {
    return grant.operation == operation &&
           std::ranges::any_of(grant.windows, [&](const std::string& pattern) { return glob_match(pattern, label); });
  });
}

std::vector<std::string> PermissionAuthority::operations() const {
  std::vector<std::string> out;
  for (const auto& grant : grants_) {
    if (std::ranges::find(out, grant.operation) == out.end()) out.push_back(grant.operation);
  }
  return out;
}

}  // namespace kestro::shell
