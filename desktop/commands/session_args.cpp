/*
 * Turns an argument's payload into a SessionArgs and keeps such records until a window claims
 * them. The reader takes an object or an array and sends both through one reader that works by
 * position, so the key table and its switch have to agree. The first bad value ends the reading
 * and its text is returned in place of a record. The table hands a record out once: it is stored
 * under a window label and leaves with the first removal that matches, all under one mutex.
 */
#include "desktop/commands/session_args.hpp"

#include <fmt/format.h>

#include "desktop/commands/json_text.hpp"

namespace kestro::desktop {

namespace {

using Reason = std::expected<void, std::string>;

Reason read_string(const StrictValue& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  out = v.as_string();
  return {};
}

Reason read_bool(const StrictValue& v, bool& out) {
  if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean"));
  out = v.as_bool();
  return {};
}

// The position of a key is the index read_field switches on and also its place in the array form;
// changing the order here changes both forms.
constexpr std::string_view kKeys[] = {"id", "password", "account", "name", "view_only", "fullscreen"};

Reason read_field(std::size_t index, const StrictValue& v, SessionArgs& a) {
  switch (index) {
    case 0:
      return read_string(v, a.id);
    case 1:
      return read_string(v, a.password);
    case 2:
      return read_bool(v, a.account);
    case 3:
      return read_string(v, a.name);
    case 4:
      return read_bool(v, a.view_only);
    default:
      return read_bool(v, a.fullscreen);
  }
}

}  // namespace

std::expected<SessionArgs, std::string> session_args_from_value(const StrictValue& value) {
  SessionArgs args;
  if (value.is_object()) {
    for (std::size_t i = 0; i < std::size(kKeys); ++i) {
      // Keys are looked up in this table's order, not the payload's, so of several bad members the
      // earliest in the table is reported.
      const StrictValue* member = find_member(value, kKeys[i]);
      if (!member) {
        if (i == 0) return std::unexpected(std::string("missing field `id`"));
        continue;
      }
      if (auto r = read_field(i, *member, args); !r) return std::unexpected(std::move(r.error()));
    }
    return args;
  }
  if (value.is_array()) {
    const auto& elements = value.elements();
    if (elements.empty())
      return std::unexpected(std::string("invalid length 0, expected struct SessionArgs with 6 elements"));
    // A shorter array is accepted: two elements fill id and password, and the rest keep their
    // defaults.
    if (elements.size() > std::size(kKeys))
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", elements.size()));
    for (std::size_t i = 0; i < elements.size(); ++i)
      if (auto r = read_field(i, elements[i], args); !r) return std::unexpected(std::move(r.error()));
    return args;
  }
  return std::unexpected(invalid_type(value, "struct SessionArgs"));
}

void PendingSessions::put(const std::string& label, SessionArgs args) {
  std::lock_guard lock(mutex_);
  table_[label] = std::move(args);
}

std::optional<SessionArgs> PendingSessions::take(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = table_.find(label);
  if (it == table_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the stored record.
  SessionArgs args = std::move(it->second);
  table_.erase(it);
  return args;
}

void PendingSessions::take_if(const std::string& label, const SessionArgs& args) {
  std::lock_guard lock(mutex_);
  // Comparison and erase share one lock, so no put can slip in between them.
  if (auto it = table_.find(label); it != table_.end() && it->second == args) table_.erase(it);
}

}  // namespace kestro::desktop
