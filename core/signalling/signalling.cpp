/*
 * Converts message variants to JSON and back through templates driven by compile-time tables.
 * Writing takes the type name from the array slot of the active alternative's index; reading looks
 * the name up in that same array to choose the alternative. The members then go through the
 * record's Fields list, where overloads of document and read do the work for each C++ type. A
 * received text is parsed and checked as a whole before any record is filled. The functions at the
 * end only choose the variant, and calls share no mutable state.
 */
#include "signalling/signalling.hpp"

#include <array>
#include <tuple>
#include <utility>

#include "common/field_list.hpp"
#include "common/json_dump.hpp"

namespace kestro::signalling {
namespace {

using nlohmann::json;

// ---- Field lists: one description per record serves its writer, its reader and the table ----

using fields::left_out_when_none;
using fields::member;
using fields::WhenNone;

// Left undefined on purpose of safety at build time: a record without a specialisation does not
// compile in write or read_record, so a new message cannot be sent or read with its members
// forgotten.
template <class R>
struct Fields;

template <>
struct Fields<Error> {
  static constexpr auto list = std::tuple{member("message", &Error::message)};
};

template <>
struct Fields<to_server::Register> {
  using R = to_server::Register;
  static constexpr auto list = std::tuple{member("device_id", &R::device_id), member("device_key", &R::device_key),
                                          member("name", &R::name), member("version", &R::version)};
};
template <>
struct Fields<to_server::Account> {
  static constexpr auto list = std::tuple{member("token", &to_server::Account::token)};
};
template <>
struct Fields<to_server::Support> {
  using R = to_server::Support;
  static constexpr auto list = std::tuple{member("code", &R::code), member("note", &R::note)};
};
template <>
struct Fields<to_server::Offer> {
  using R = to_server::Offer;
  static constexpr auto list = std::tuple{member("sid", &R::sid), member("sdp", &R::sdp)};
};
template <>
struct Fields<to_server::Ice> {
  using R = to_server::Ice;
  // An absent candidate stays absent, while one that came as JSON null is held as a present null
  // and written as null again. Both forms therefore survive a read and a write.
  static constexpr auto list = std::tuple{member("sid", &R::sid), left_out_when_none("candidate", &R::candidate)};
};
template <>
struct Fields<to_server::Reject> {
  using R = to_server::Reject;
  static constexpr auto list = std::tuple{member("sid", &R::sid), member("reason", &R::reason)};
};
template <>
struct Fields<to_server::End> {
  using R = to_server::End;
  static constexpr auto list = std::tuple{member("sid", &R::sid), member("reason", &R::reason)};
};
template <>
struct Fields<to_server::Connect> {
  using R = to_server::Connect;
  static constexpr auto list = std::tuple{member("device_id", &R::device_id), member("password", &R::password),
                                          member("token", &R::token), member("client", &R::client)};
};
template <>
struct Fields<to_server::Answer> {
  static constexpr auto list = std::tuple{member("sdp", &to_server::Answer::sdp)};
};
template <>
struct Fields<to_server::Presence> {
  static constexpr auto list = std::tuple{member("ids", &to_server::Presence::ids)};
};
KESTRO_NO_FIELDS(to_server::Ping);

template <>
struct Fields<to_host::Registered> {
  using R = to_host::Registered;
  static constexpr auto list = std::tuple{member("ice_servers", &R::ice_servers), member("account", &R::account)};
};
template <>
struct Fields<to_host::Account> {
  using R = to_host::Account;
  static constexpr auto list = std::tuple{member("email", &R::email), member("error", &R::error)};
};
template <>
struct Fields<to_host::Support> {
  using R = to_host::Support;
  static constexpr auto list = std::tuple{member("supporter", &R::supporter), member("error", &R::error)};
};
KESTRO_NO_FIELDS(to_host::UpdateNow);
template <>
struct Fields<to_host::Connect> {
  using R = to_host::Connect;
  static constexpr auto list =
      std::tuple{member("sid", &R::sid),         member("from", &R::from),       member("ice_servers", &R::ice_servers),
                 member("account", &R::account), member("support", &R::support), member("password", &R::password)};
};
template <>
struct Fields<to_host::Answer> {
  using R = to_host::Answer;
  static constexpr auto list = std::tuple{member("sid", &R::sid), member("sdp", &R::sdp)};
};
template <>
struct Fields<to_host::Ice> {
  using R = to_host::Ice;
  // A plain value here, not an optional: an absent candidate reads as null and is written as null.
  static constexpr auto list = std::tuple{member("sid", &R::sid), member("candidate", &R::candidate)};
};
template <>
struct Fields<to_host::End> {
  static constexpr auto list = std::tuple{member("sid", &to_host::End::sid)};
};

KESTRO_NO_FIELDS(to_viewer::Pending);
template <>
struct Fields<to_viewer::Offer> {
  using R = to_viewer::Offer;
  static constexpr auto list = std::tuple{member("sdp", &R::sdp), member("ice_servers", &R::ice_servers)};
};
template <>
struct Fields<to_viewer::Ice> {
  static constexpr auto list = std::tuple{member("candidate", &to_viewer::Ice::candidate)};
};
template <>
struct Fields<to_viewer::Reject> {
  static constexpr auto list = std::tuple{member("reason", &to_viewer::Reject::reason)};
};
template <>
struct Fields<to_viewer::End> {
  static constexpr auto list = std::tuple{left_out_when_none("reason", &to_viewer::End::reason)};
};
template <>
struct Fields<to_viewer::Presence> {
  static constexpr auto list = std::tuple{member("online", &to_viewer::Presence::online)};
};

// ---- Types (in variant order) ----

constexpr std::array<std::string_view, 11> kToServerTypes{"register", "account", "support", "offer",    "ice", "reject",
                                                          "end",      "connect", "answer",  "presence", "ping"};
// Checks the count only. Two names swapped in the array would still compile, and messages would
// then go out under each other's type, so a new name must stand at the same position as its record
// in the variant.
static_assert(kToServerTypes.size() == std::variant_size_v<ToServer>);
constexpr std::array<std::string_view, 9> kToHostTypes{"registered", "account", "support", "update_now", "error",
                                                       "connect",    "answer",  "ice",     "end"};
static_assert(kToHostTypes.size() == std::variant_size_v<ToHost>);
constexpr std::array<std::string_view, 7> kToViewerTypes{"pending", "offer", "ice",     "reject",
                                                         "end",     "error", "presence"};
static_assert(kToViewerTypes.size() == std::variant_size_v<ToViewer>);

// Leads from a variant to its own name array. The same record type can sit at different positions
// in two directions: Error is index 4 in ToHost and 5 in ToViewer.
template <class V>
struct Types;
template <>
struct Types<ToServer> {
  static constexpr auto& list = kToServerTypes;
};
template <>
struct Types<ToHost> {
  static constexpr auto& list = kToHostTypes;
};
template <>
struct Types<ToViewer> {
  static constexpr auto& list = kToViewerTypes;
};

// ---- Writer ----

json document(const std::string& s) { return s; }
json document(const json& v) { return v; }
json document(const std::vector<std::string>& list) { return list; }
// Declared ahead for the vector overload below, which calls it on its elements. Argument-dependent
// lookup on std types would not find a definition in this namespace that comes later.
template <class T>
json document(const std::optional<T>& v);
// Keeps the position of an element that is none: the list {"a", none} becomes ["a", null].
template <class T>
json document(const std::vector<std::optional<T>>& list) {
  json out = json::array();
  for (const auto& element : list) out.push_back(document(element));
  return out;
}
template <class T>
json document(const std::optional<T>& v) {
  if (!v) return nullptr;
  return document(*v);
}

// The fallback for fields that cannot be absent. write asks this of each field whatever its type,
// so both overloads must exist; an optional picks the more specialised one below.
template <class T>
constexpr bool is_none(const T&) {
  return false;
}
template <class T>
bool is_none(const std::optional<T>& v) {
  return !v;
}

template <class V>
json write(const V& message) {
  return std::visit(
      [&](const auto& record) {
        using R = std::decay_t<decltype(record)>;
        json out = json::object();
        // The name comes from the variant's index, not from the record's type, since Error belongs
        // to two variants. No Fields list may contain a member called "type", as it would
        // overwrite this one.
        out["type"] = Types<V>::list[message.index()];
        std::apply(
            [&](const auto&... m) {
              ((m.none == WhenNone::LeftOut && is_none(record.*m.ptr)
                    ? void()
                    : void(out[std::string(m.name)] = document(record.*m.ptr))),
               ...);
            },
            Fields<R>::list);
        return out;
      },
      message);
}

// ---- Reader ----

void read(const json* v, std::string& out) {
  if (v && v->is_string()) out = v->get<std::string>();
}
void read(const json* v, std::optional<std::string>& out) {
  if (v && v->is_string()) out = v->get<std::string>();
}
void read(const json* v, json& out) {
  if (v) out = *v;
}
void read(const json* v, std::optional<json>& out) {
  if (v) out = *v;
}
// Drops elements that are no text: ["a", 5, "b"] gives two entries.
void read(const json* v, std::vector<std::string>& out) {
  if (!v || !v->is_array()) return;
  for (const auto& element : *v)
    if (element.is_string()) out.push_back(element.get<std::string>());
}
// Keeps a place for each element, unlike the overload above: ["a", 5, "b"] gives "a", none, "b".
void read(const json* v, std::optional<std::vector<std::optional<std::string>>>& out) {
  if (!v || !v->is_array()) return;
  // Engaged before the loop, so that an empty list reads as an empty list and not as none, which
  // means that no list came.
  out.emplace();
  for (const auto& element : *v) read(&element, out->emplace_back());
}

// The pointer leads into object and holds only while that document lives unchanged; null means the
// member is absent.
const json* find(const json& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

template <class R>
void read_record(const json& object, R& record) {
  // Looks up just the listed names, which is why unknown members have no effect.
  std::apply([&](const auto&... m) { (read(find(object, m.name), record.*m.ptr), ...); }, Fields<R>::list);
}

// The order of the checks decides which failure is reported. A limit of zero or less means none.
template <class V>
ReadOutcome<V> read_message(std::string_view text, int max_nesting) {
  bool too_deep = false;
  json message;
  if (max_nesting > 0) {
    message = json::parse(
        text,
        [&](int depth, json::parse_event_t event, json&) {
          // The parser gives the outermost object depth 0. With max_nesting 2, {"a":[1]} passes,
          // its array starting at depth 1, while the inner array of {"a":[[1]]} starts at depth 2
          // and is refused.
          if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
              depth >= max_nesting) {
            too_deep = true;
            // Returning false only discards this value, and parsing goes on. Without the flag, the
            // rest of the message could be accepted with the deep part silently missing.
            return false;
          }
          return true;
        },
        false);
  } else {
    // The last argument turns exceptions off: a syntax error yields a discarded value, tested
    // below.
    message = json::parse(text, nullptr, false);
  }
  // Tested first because discarding a value can also leave the whole document discarded: with a
  // limit of 1, [[1]] is too deep, not bad JSON. A text that breaks off after going too deep
  // counts as too deep as well.
  if (too_deep) return std::unexpected(ReadFailure{ReadFailure::Kind::TooDeep, {}});
  if (message.is_discarded()) return std::unexpected(ReadFailure{ReadFailure::Kind::NotJson, {}});
  if (!message.is_object()) return std::unexpected(ReadFailure{ReadFailure::Kind::NotAnObject, {}});
  std::string type;
  // With no "type", or one that is no text, this stays empty. No array holds an empty name, so
  // {"type":5} ends as UnknownType with "".
  read(find(message, "type"), type);
  auto decoded = fields::read_tagged<V>(Types<V>::list, type, [&](auto& record) { read_record(message, record); });
  if (!decoded) return std::unexpected(ReadFailure{ReadFailure::Kind::UnknownType, std::move(type)});
  return std::move(*decoded);
}

// ---- Table ----

template <class V>
std::vector<MessageShape> shapes() {
  return fields::shapes<MessageShape, Fields, V>(Types<V>::list);
}

}  // namespace

json to_value(const ToServer& message) { return write(message); }
json to_value(const ToHost& message) { return write(message); }
json to_value(const ToViewer& message) { return write(message); }
std::string to_text(const ToServer& message) { return json_dump(write(message)); }
std::string to_text(const ToHost& message) { return json_dump(write(message)); }
std::string to_text(const ToViewer& message) { return json_dump(write(message)); }
// Going through ToViewer is enough, because both arrays name this record "error" and its one
// Fields list serves both directions.
std::string to_text(const Error& message) { return to_text(ToViewer(message)); }

// The view points at a string literal, so it outlives the message.
std::string_view type_of(const ToServer& message) { return kToServerTypes[message.index()]; }
std::string_view type_of(const ToHost& message) { return kToHostTypes[message.index()]; }
std::string_view type_of(const ToViewer& message) { return kToViewerTypes[message.index()]; }

ReadOutcome<ToServer> read_to_server(std::string_view text, int max_nesting) {
  return read_message<ToServer>(text, max_nesting);
}
ReadOutcome<ToHost> read_to_host(std::string_view text, int max_nesting) {
  return read_message<ToHost>(text, max_nesting);
}
ReadOutcome<ToViewer> read_to_viewer(std::string_view text, int max_nesting) {
  return read_message<ToViewer>(text, max_nesting);
}

std::vector<MessageShape> to_server_shapes() { return shapes<ToServer>(); }
std::vector<MessageShape> to_host_shapes() { return shapes<ToHost>(); }
std::vector<MessageShape> to_viewer_shapes() { return shapes<ToViewer>(); }

}  // namespace kestro::signalling
