/*
 * Converts the control and file channel messages between C++ variants and flat JSON objects whose
 * "t" member names the message type. A Fields list per record pairs JSON keys with struct members,
 * and the writer, the reader and the shape table all walk those same lists, so a member added
 * there reaches all three. Writing visits the variant, turns the record into an object and adds
 * "t" by the variant's index. Reading goes the other way: parse, look "t" up in the direction's
 * type list, then fill a default record member by member. Only text that is not JSON, a document
 * that is not an object or an unknown type fails a read; a member that is missing or of the wrong
 * type does not.
 */
#include "channels/channels.hpp"

#include <array>
#include <concepts>
#include <limits>
#include <tuple>
#include <utility>

#include "common/field_list.hpp"
#include "common/json_dump.hpp"

namespace kestro::channels {
namespace {

using fields::left_out_when_none;
using fields::member;
using fields::WhenNone;
using nlohmann::json;

// ---- Field lists: one description per record serves its writer, its reader and the table ----

template <class R>
struct Fields;

namespace in = control_to_host;
namespace out = control_to_viewer;
namespace fin = files_to_host;
namespace fout = files_to_viewer;

// In each entry the string is the key on the wire and the pointer is the struct member behind it.
// The C++ member can be renamed freely, while a changed string no longer matches what the peer
// sends or expects.
template <>
struct Fields<in::Move> {
  static constexpr auto list = std::tuple{member("x", &in::Move::x), member("y", &in::Move::y)};
};
template <>
struct Fields<in::Down> {
  using R = in::Down;
  static constexpr auto list = std::tuple{member("b", &R::b), member("x", &R::x), member("y", &R::y)};
};
template <>
struct Fields<in::Up> {
  using R = in::Up;
  static constexpr auto list = std::tuple{member("b", &R::b), member("x", &R::x), member("y", &R::y)};
};
template <>
struct Fields<in::Wheel> {
  // The viewer turns one wheel a message: the other is left out.
  using R = in::Wheel;
  static constexpr auto list = std::tuple{left_out_when_none("d", &R::d), left_out_when_none("h", &R::h)};
};
template <>
struct Fields<in::Key> {
  using R = in::Key;
  static constexpr auto list = std::tuple{member("code", &R::code), member("down", &R::down)};
};
template <>
struct Fields<in::Text> {
  static constexpr auto list = std::tuple{member("s", &in::Text::s)};
};
template <>
struct Fields<in::Sys> {
  static constexpr auto list = std::tuple{member("a", &in::Sys::a)};
};
template <>
struct Fields<in::Quality> {
  static constexpr auto list = std::tuple{member("mode", &in::Quality::mode)};
};
// A clip that holds no part and parts goes out without those keys rather than with nulls.
template <>
struct Fields<in::Clip> {
  using R = in::Clip;
  static constexpr auto list = std::tuple{member("text", &R::text), left_out_when_none("part", &R::part),
                                          left_out_when_none("parts", &R::parts)};
};
template <>
struct Fields<in::Chat> {
  static constexpr auto list = std::tuple{member("text", &in::Chat::text)};
};
template <>
struct Fields<in::Monitor> {
  static constexpr auto list = std::tuple{member("index", &in::Monitor::index)};
};
// write and the reader handle every alternative through its field list, so a message without
// members has to satisfy Record as well.
KESTRO_NO_FIELDS(in::MonitorsQuery);

template <>
struct Fields<out::Perms> {
  using R = out::Perms;
  static constexpr auto list =
      std::tuple{member("input", &R::input), member("files", &R::files), member("clipboard", &R::clipboard)};
};
template <>
struct Fields<out::Monitors> {
  using R = out::Monitors;
  static constexpr auto list = std::tuple{member("list", &R::list), member("current", &R::current)};
};
template <>
struct Fields<out::CursorShape> {
  using R = out::CursorShape;
  static constexpr auto list = std::tuple{member("id", &R::id), member("png", &R::png), member("w", &R::w),
                                          member("h", &R::h),   member("hx", &R::hx),   member("hy", &R::hy)};
};
template <>
struct Fields<out::Cursor> {
  using R = out::Cursor;
  static constexpr auto list =
      std::tuple{member("x", &R::x), member("y", &R::y), member("visible", &R::visible), member("id", &R::id)};
};
template <>
struct Fields<out::Clip> {
  using R = out::Clip;
  static constexpr auto list = std::tuple{member("text", &R::text), left_out_when_none("part", &R::part),
                                          left_out_when_none("parts", &R::parts)};
};
// Not a message of its own: it has no entry in kControlToViewerTypes, and as only write adds "t",
// its object carries no tag.
template <>
struct Fields<out::ClipFile> {
  using R = out::ClipFile;
  static constexpr auto list =
      std::tuple{member("path", &R::path), member("name", &R::name), member("size", &R::size), member("dir", &R::dir)};
};
template <>
struct Fields<out::ClipFiles> {
  static constexpr auto list = std::tuple{member("files", &out::ClipFiles::files)};
};
template <>
struct Fields<out::Chat> {
  static constexpr auto list = std::tuple{member("text", &out::Chat::text)};
};
template <>
struct Fields<out::Sys> {
  using R = out::Sys;
  static constexpr auto list =
      std::tuple{member("a", &R::a), member("ok", &R::ok), left_out_when_none("error", &R::error),
                 left_out_when_none("unavailable", &R::unavailable)};
};
// Its tag is "input", the last entry of kControlToViewerTypes. The member "type" is ordinary
// content beside "t" and plays no part in choosing the record.
template <>
struct Fields<out::InputRefused> {
  using R = out::InputRefused;
  static constexpr auto list = std::tuple{member("type", &R::type), member("ok", &R::ok), member("error", &R::error)};
};

template <>
struct Fields<fin::Begin> {
  using R = fin::Begin;
  static constexpr auto list =
      std::tuple{member("name", &R::name), member("size", &R::size), member("dir", &R::dir), member("clip", &R::clip)};
};
KESTRO_NO_FIELDS(fin::End);
template <>
struct Fields<fin::Cancel> {
  static constexpr auto list = std::tuple{member("reason", &fin::Cancel::reason)};
};
template <>
struct Fields<fin::Ls> {
  static constexpr auto list = std::tuple{member("path", &fin::Ls::path)};
};
template <>
struct Fields<fin::Get> {
  static constexpr auto list = std::tuple{member("path", &fin::Get::path)};
};

template <>
struct Fields<fout::Begin> {
  using R = fout::Begin;
  static constexpr auto list = std::tuple{member("name", &R::name), member("size", &R::size)};
};
KESTRO_NO_FIELDS(fout::End);
template <>
struct Fields<fout::Cancel> {
  static constexpr auto list = std::tuple{member("reason", &fout::Cancel::reason)};
};
// Only path is written every time. The other keys appear when their members hold something, so a
// reader has to cope with any of them being absent.
template <>
struct Fields<fout::Ls> {
  using R = fout::Ls;
  static constexpr auto list = std::tuple{member("path", &R::path),
                                          left_out_when_none("parent", &R::parent),
                                          left_out_when_none("entries", &R::entries),
                                          left_out_when_none("error", &R::error),
                                          left_out_when_none("part", &R::part),
                                          left_out_when_none("parts", &R::parts)};
};

// ---- Types (in variant order) ----

constexpr std::array<std::string_view, 12> kControlToHostTypes{
    "move", "down", "up", "wheel", "key", "text", "sys", "quality", "clip", "chat", "monitor", "monitors?"};
// Checks the count only. Two swapped names would still compile and tag messages wrongly, because a
// name is found by the variant's index: index 3 gives "wheel". A new alternative needs its name at
// the same position.
static_assert(kControlToHostTypes.size() == std::variant_size_v<ControlToHost>);
// Names are unique within one direction only: "clip", "chat" and "sys" also stand in the list
// above. The direction therefore has to be known before a message is read.
constexpr std::array<std::string_view, 9> kControlToViewerTypes{
    "perms", "monitors", "cursor_shape", "cursor", "clip", "clipfiles", "chat", "sys", "input"};
static_assert(kControlToViewerTypes.size() == std::variant_size_v<ControlToViewer>);
constexpr std::array<std::string_view, 5> kFilesToHostTypes{"begin", "end", "cancel", "ls", "get"};
static_assert(kFilesToHostTypes.size() == std::variant_size_v<FilesToHost>);
constexpr std::array<std::string_view, 4> kFilesToViewerTypes{"begin", "end", "cancel", "ls"};
static_assert(kFilesToViewerTypes.size() == std::variant_size_v<FilesToViewer>);

// Leads from a variant to its list of names, so that write, read_document and shapes need only the
// variant as template argument.
template <class V>
struct Types;
template <>
struct Types<ControlToHost> {
  static constexpr auto& list = kControlToHostTypes;
};
template <>
struct Types<ControlToViewer> {
  static constexpr auto& list = kControlToViewerTypes;
};
template <>
struct Types<FilesToHost> {
  static constexpr auto& list = kFilesToHostTypes;
};
template <>
struct Types<FilesToViewer> {
  static constexpr auto& list = kFilesToViewerTypes;
};

// ---- Writer ----

template <class T>
concept Record = requires { Fields<T>::list; };

// Lets record_document ask the question of any member. One that is not an optional is never none,
// so it is written even if its list entry says left_out_when_none.
template <class T>
constexpr bool is_none(const T&) {
  return false;
}
// Looks only at whether the optional is engaged: one that holds an empty string or a zero is not
// none and is still written.
template <class T>
bool is_none(const std::optional<T>& v) {
  return !v;
}

// Declared before record_document because the overloads call each other for nested values. For a
// member such as a std::string, argument-dependent lookup would not search this namespace, so the
// overloads have to be visible by then.
template <class T>
json document(const T& value);
template <class T>
json document(const std::optional<T>& value);
template <class T>
json document(const std::vector<T>& list);

// Folds over the field list from left to right. A member is skipped only if its entry says LeftOut
// and its optional is empty; an empty optional under a plain member() entry is written as null.
template <Record R>
json record_document(const R& record) {
  // Starts as an object, since a default json is null and a record without members should still
  // give {}.
  json out = json::object();
  std::apply(
      [&](const auto&... m) {
        ((m.none == WhenNone::LeftOut && is_none(record.*m.ptr)
              ? void()
              : void(out[std::string(m.name)] = document(record.*m.ptr))),
         ...);
      },
      Fields<R>::list);
  return out;
}

template <class T>
json document(const T& value) {
  // Decided at compile time, as a record has no conversion to json that the other branch could
  // use. A struct without a Fields list lands in that branch and normally fails to compile there.
  if constexpr (Record<T>) {
    return record_document(value);
  } else {
    return value;  // texts, numbers, booleans and documents as they are
  }
}
template <class T>
json document(const std::optional<T>& value) {
  if (!value) return nullptr;
  return document(*value);
}
template <class T>
json document(const std::vector<T>& list) {
  // Starts as an array, so that an empty list is written as [] and not as null.
  json out = json::array();
  for (const auto& element : list) out.push_back(document(element));
  return out;
}

// The visitor gets the record without its position, so the tag is taken from the variant's own
// index. std::visit throws std::bad_variant_access if the variant is valueless.
template <class V>
json write(const V& message) {
  return std::visit(
      [&](const auto& record) {
        json out = record_document(record);
        // Set after the members, so the tag would replace a member of the same name: no record may
        // use "t" as a key.
        out["t"] = Types<V>::list[message.index()];
        return out;
      },
      message);
}

// ---- Reader: a member of another type leaves the field as it is ----

// Each returns whether the value was of the field's type (and range) and so was taken.
bool read(const json& v, std::string& out) {
  // The type is tested first because get throws on a mismatch, whereas a reader here reports false
  // and leaves out untouched. The overloads below follow the same pattern.
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
bool read(const json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}
bool read(const json& v, double& out) {
  // True for integers too, so a coordinate sent as 1 is read as 1.0. Booleans are not numbers and
  // are refused.
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}
// Takes any value, null included, so the field's user has to check its shape.
bool read(const json& v, json& out) {
  out = v;
  return true;
}
// Integers: written without fraction or exponent (1.0 is none) and within the range; a
// document built in-process may hold a non-negative one as signed.
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
bool read(const json& v, T& out) {
  // Kept at 64 bits until the range is checked. For a 32-bit field 4294967295 passes and
  // 4294967296 is refused; narrowing first would turn the latter into 0.
  std::uint64_t value;
  if (v.is_number_unsigned()) {
    value = v.get<std::uint64_t>();
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    value = static_cast<std::uint64_t>(v.get<std::int64_t>());
  } else {
    return false;
  }
  if (value > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(value);
  return true;
}
bool read(const json& v, std::int64_t& out) {
  // Has to come first: is_number_integer is also true for unsigned values, and get would wrap
  // those above the signed maximum. So 9223372036854775807 is taken and 9223372036854775808
  // refused.
  if (v.is_number_unsigned()) {
    auto value = v.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(value);
    return true;
  }
  if (!v.is_number_integer()) return false;
  out = v.get<std::int64_t>();
  return true;
}
// Declared ahead for the optional and vector readers below, which may hold records defined in
// nested namespaces that lookup by argument would not lead back from.
template <Record R>
bool read(const json& v, R& out);
template <class T>
bool read(const json& v, std::optional<T>& out) {
  // Read into a temporary, so that a value of the wrong type leaves the optional as it was instead
  // of engaging it with a default. For a string or number, null counts as such a value.
  T inner{};
  if (!read(v, inner)) return false;
  out = std::move(inner);
  return true;
}
template <class T>
bool read(const json& v, std::vector<T>& out) {
  if (!v.is_array()) return false;
  // The element is added before it is read and the result is dropped, so a bad element stays as a
  // default and positions are kept: [1, "a"] read as strings gives "" and "a". Elements already in
  // out stay in front.
  for (const auto& element : v) read(element, out.emplace_back());
  return true;
}
// Returns true for any object, even if no member matched. Keys that the list does not name, "t"
// among them, are ignored.
template <Record R>
bool read(const json& v, R& out) {
  if (!v.is_object()) return false;
  std::apply(
      [&](const auto&... m) {
        (
            [&] {
              auto it = v.find(m.name);
              // The result is dropped on purpose of the rule above: a member of the wrong type
              // ends up like a missing one, with the field's default.
              if (it != v.end()) read(*it, out.*m.ptr);
            }(),
            ...);
      },
      Fields<R>::list);
  return true;
}

template <class V>
ReadOutcome<V> read_document(const json& message) {
  if (!message.is_object()) return std::unexpected(ReadFailure{ReadFailure::Kind::NotAnObject, {}});
  std::string type;
  // A missing "t" or one that is not a string leaves type empty, a name that none of the four
  // lists holds.
  if (auto t = message.find("t"); t != message.end()) read(*t, type);
  // The record is filled from the whole message, as its members sit beside "t" and not in an
  // object of their own.
  auto decoded = fields::read_tagged<V>(Types<V>::list, type, [&](auto& record) { read(message, record); });
  // Hands back the name that was received, so the caller can tell which type it did not know.
  if (!decoded) return std::unexpected(ReadFailure{ReadFailure::Kind::UnknownType, std::move(type)});
  return std::move(*decoded);
}

template <class V>
ReadOutcome<V> read_message(std::string_view text) {
  // The arguments mean no callback and no exceptions: malformed text gives a discarded value,
  // which the next line turns into NotJson.
  json message = json::parse(text, nullptr, false);
  if (message.is_discarded()) return std::unexpected(ReadFailure{ReadFailure::Kind::NotJson, {}});
  return read_document<V>(message);
}

// ---- Table ----

template <class V>
std::vector<MessageShape> shapes() {
  return fields::shapes<MessageShape, Fields, V>(Types<V>::list);
}

}  // namespace

json to_value(const ControlToHost& message) { return write(message); }
json to_value(const ControlToViewer& message) { return write(message); }
json to_value(const FilesToHost& message) { return write(message); }
json to_value(const FilesToViewer& message) { return write(message); }
std::string to_text(const ControlToHost& message) { return json_dump(write(message)); }
std::string to_text(const ControlToViewer& message) { return json_dump(write(message)); }
std::string to_text(const FilesToHost& message) { return json_dump(write(message)); }
std::string to_text(const FilesToViewer& message) { return json_dump(write(message)); }

// Gives the same name that write puts in "t", without building the document.
std::string_view type_of(const ControlToHost& message) { return kControlToHostTypes[message.index()]; }
std::string_view type_of(const ControlToViewer& message) { return kControlToViewerTypes[message.index()]; }
std::string_view type_of(const FilesToHost& message) { return kFilesToHostTypes[message.index()]; }
std::string_view type_of(const FilesToViewer& message) { return kFilesToViewerTypes[message.index()]; }

ReadOutcome<ControlToHost> read_control_to_host(std::string_view text) { return read_message<ControlToHost>(text); }
// For a document that is parsed already, so NotJson cannot come back, only NotAnObject or
// UnknownType.
ReadOutcome<ControlToHost> read_control_to_host_document(const json& document) {
  return read_document<ControlToHost>(document);
}
ReadOutcome<ControlToViewer> read_control_to_viewer(std::string_view text) {
  return read_message<ControlToViewer>(text);
}
ReadOutcome<FilesToHost> read_files_to_host(std::string_view text) { return read_message<FilesToHost>(text); }
ReadOutcome<FilesToViewer> read_files_to_viewer(std::string_view text) { return read_message<FilesToViewer>(text); }
ReadOutcome<FilesToViewer> read_files_to_viewer_document(const json& document) {
  return read_document<FilesToViewer>(document);
}

// Fills one known record without looking at "t". There is no failure to report: if object is not a
// JSON object, the record comes back with its defaults.
template <class R>
R read_members(const json& object) {
  R record{};
  read(object, record);
  return record;
}
// The template's body is in this source file, so other files can link only against the records
// instantiated here. A new control_to_host record needs its own line.
#define KESTRO_READ_MEMBERS(R) template R read_members<R>(const json& object)
KESTRO_READ_MEMBERS(in::Move);
KESTRO_READ_MEMBERS(in::Down);
KESTRO_READ_MEMBERS(in::Up);
KESTRO_READ_MEMBERS(in::Wheel);
KESTRO_READ_MEMBERS(in::Key);
KESTRO_READ_MEMBERS(in::Text);
KESTRO_READ_MEMBERS(in::Sys);
KESTRO_READ_MEMBERS(in::Quality);
KESTRO_READ_MEMBERS(in::Clip);
KESTRO_READ_MEMBERS(in::Chat);
KESTRO_READ_MEMBERS(in::Monitor);
KESTRO_READ_MEMBERS(in::MonitorsQuery);
#undef KESTRO_READ_MEMBERS

// The shapes come from the same type and field lists that the writer and reader use, so the table
// follows any change to them.
std::vector<MessageShape> control_to_host_shapes() { return shapes<ControlToHost>(); }
std::vector<MessageShape> control_to_viewer_shapes() { return shapes<ControlToViewer>(); }
std::vector<MessageShape> files_to_host_shapes() { return shapes<FilesToHost>(); }
std::vector<MessageShape> files_to_viewer_shapes() { return shapes<FilesToViewer>(); }

}  // namespace kestro::channels
