/*
 * Converts engine events, engine commands, file events and two settings records to and from JSON.
 * A Fields specialization lists the names and member pointers of a record, and the compact writer,
 * the indented writer, the document builder and the readers walk that same list, so the forms
 * cannot drift apart. Unions add a tag, looked up by variant index in an array that must follow
 * the order of the variant. Reading runs from a parsed StrictValue through the tag to a variant
 * index, then to the reader of that alternative, which fills its fields; the first error ends the
 * read and is returned.
 */
#include "messages/messages.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <tuple>

#include "common/field_list.hpp"
#include "common/json_dump.hpp"
#include "common/utf8.hpp"

namespace kestro {
namespace {

// ---- Field lists: one description per record serves its writers and its reader ----

using fields::member;

// Declared but not defined, so a record without a field list fails to compile where it is first
// written or read. The order within a list matters: it is the order of the compact output and the
// order in which the array form is matched to the fields.
template <class R>
struct Fields;

template <>
struct Fields<Permissions> {
  // The quoted names are the JSON names and are independent of the C++ members. Renaming a member
  // is harmless, but changing a string here stops text written earlier from being read back.
  static constexpr auto list = std::tuple{member("input", &Permissions::input), member("files", &Permissions::files),
                                          member("clipboard", &Permissions::clipboard)};
};
template <>
struct Fields<UnattendedSecret> {
  static constexpr auto list =
      std::tuple{member("salt", &UnattendedSecret::salt), member("hash", &UnattendedSecret::hash)};
};

template <>
struct Fields<file_event::Progress> {
  using R = file_event::Progress;
  static constexpr auto list = std::tuple{member("name", &R::name), member("done", &R::done),
                                          member("total", &R::total), member("incoming", &R::incoming)};
};
template <>
struct Fields<file_event::Received> {
  using R = file_event::Received;
  static constexpr auto list = std::tuple{member("name", &R::name), member("path", &R::path), member("size", &R::size)};
};
template <>
struct Fields<file_event::Sent> {
  using R = file_event::Sent;
  static constexpr auto list = std::tuple{member("name", &R::name), member("size", &R::size)};
};
template <>
struct Fields<file_event::Failed> {
  using R = file_event::Failed;
  static constexpr auto list =
      std::tuple{member("name", &R::name), member("reason", &R::reason), member("incoming", &R::incoming)};
};

template <>
struct Fields<event::Online> {
  using R = event::Online;
  static constexpr auto list = std::tuple{member("device_id", &R::device_id), member("password", &R::password)};
};
template <>
struct Fields<event::Offline> {
  static constexpr auto list = std::tuple{member("reason", &event::Offline::reason)};
};
template <>
struct Fields<event::Password> {
  static constexpr auto list = std::tuple{member("password", &event::Password::password)};
};
template <>
struct Fields<event::Request> {
  using R = event::Request;
  static constexpr auto list = std::tuple{member("sid", &R::sid), member("from", &R::from)};
};
template <>
struct Fields<event::RequestWithdrawn> {
  static constexpr auto list = std::tuple{member("sid", &event::RequestWithdrawn::sid)};
};
template <>
struct Fields<event::SessionStarted> {
  using R = event::SessionStarted;
  static constexpr auto list = std::tuple{member("sid", &R::sid), member("from", &R::from)};
};
template <>
struct Fields<event::SessionEnded> {
  static constexpr auto list = std::tuple{member("reason", &event::SessionEnded::reason)};
};
template <>
struct Fields<event::Stats> {
  using R = event::Stats;
  static constexpr auto list = std::tuple{member("rtt_ms", &R::rtt_ms), member("sent_mb", &R::sent_mb)};
};
template <>
struct Fields<event::File> {
  // The field is itself a tagged union, so its value carries a second tag:
  // {"type":"file","event":{"type":"sent",...}}.
  static constexpr auto list = std::tuple{member("event", &event::File::event)};
};
template <>
struct Fields<event::Chat> {
  using R = event::Chat;
  static constexpr auto list = std::tuple{member("from", &R::from), member("text", &R::text)};
};
template <>
struct Fields<event::PermissionsChanged> {
  // The field is called "perms", while the tag of this event is "permissions".
  static constexpr auto list = std::tuple{member("perms", &event::PermissionsChanged::perms)};
};
template <>
struct Fields<event::Account> {
  using R = event::Account;
  static constexpr auto list = std::tuple{member("email", &R::email), member("error", &R::error)};
};
template <>
struct Fields<event::Support> {
  using R = event::Support;
  static constexpr auto list = std::tuple{member("supporter", &R::supporter), member("error", &R::error)};
};
template <>
struct Fields<event::Log> {
  static constexpr auto list = std::tuple{member("message", &event::Log::message)};
};
// An alternative without data needs an entry as well, because the writers and readers are
// instantiated for the whole variant. It is written as its tag alone: {"type":"update_now"}.
KESTRO_NO_FIELDS(event::UpdateNow);

template <>
struct Fields<command::Accept> {
  using R = command::Accept;
  static constexpr auto list = std::tuple{member("sid", &R::sid), member("perms", &R::perms)};
};
template <>
struct Fields<command::Reject> {
  static constexpr auto list = std::tuple{member("sid", &command::Reject::sid)};
};
KESTRO_NO_FIELDS(command::EndSession);
template <>
struct Fields<command::SendFile> {
  static constexpr auto list = std::tuple{member("path", &command::SendFile::path)};
};
template <>
struct Fields<command::SetUnattended> {
  static constexpr auto list = std::tuple{member("secret", &command::SetUnattended::secret)};
};
template <>
struct Fields<command::SetAutoAccept> {
  static constexpr auto list = std::tuple{member("enabled", &command::SetAutoAccept::enabled)};
};
template <>
struct Fields<command::SendChat> {
  static constexpr auto list = std::tuple{member("text", &command::SendChat::text)};
};
template <>
struct Fields<command::SetInputPaused> {
  static constexpr auto list = std::tuple{member("paused", &command::SetInputPaused::paused)};
};
template <>
struct Fields<command::SetPermissions> {
  static constexpr auto list = std::tuple{member("perms", &command::SetPermissions::perms)};
};
template <>
struct Fields<command::SetDefaultPermissions> {
  static constexpr auto list = std::tuple{member("perms", &command::SetDefaultPermissions::perms)};
};
KESTRO_NO_FIELDS(command::RegeneratePassword);
template <>
struct Fields<command::SetAccount> {
  static constexpr auto list = std::tuple{member("token", &command::SetAccount::token)};
};
template <>
struct Fields<command::SetAccountTrust> {
  static constexpr auto list = std::tuple{member("enabled", &command::SetAccountTrust::enabled)};
};
template <>
struct Fields<command::JoinSupport> {
  using R = command::JoinSupport;
  static constexpr auto list = std::tuple{member("code", &R::code), member("note", &R::note)};
};

// ---- Tags (in variant order) ----

constexpr std::array<std::string_view, 15> kEventTags{
    "online",          "offline",       "password", "request", "request_withdrawn",
    "session_started", "session_ended", "stats",    "file",    "chat",
    "permissions",     "account",       "support",  "log",     "update_now"};
// Catches a missing or extra tag when an alternative is added or removed. It compares counts only:
// two tags in the wrong order still compile, and the events would then be written under each
// other's names.
static_assert(kEventTags.size() == std::variant_size_v<EngineEvent>);

constexpr std::array<std::string_view, 14> kCommandTags{"accept",
                                                        "reject",
                                                        "end_session",
                                                        "send_file",
                                                        "set_unattended",
                                                        "set_auto_accept",
                                                        "send_chat",
                                                        "set_input_paused",
                                                        "set_permissions",
                                                        "set_default_permissions",
                                                        "regenerate_password",
                                                        "set_account",
                                                        "set_account_trust",
                                                        "join_support"};
// Same check for the commands; a new command goes at the same position here as in EngineCommand.
static_assert(kCommandTags.size() == std::variant_size_v<EngineCommand>);

// File events can also be read by position, so reordering this list changes the meaning of numeric
// tags too: 0 is progress and 3 is failed.
constexpr std::array<std::string_view, 4> kFileEventTags{"progress", "received", "sent", "failed"};
static_assert(kFileEventTags.size() == std::variant_size_v<FileEvent>);

// The position returned doubles as the variant index. The comparison is exact, including case, and
// an unknown tag gives nullopt.
template <std::size_t N>
std::optional<std::size_t> find_tag(const std::array<std::string_view, N>& tags, std::string_view tag) {
  for (std::size_t i = 0; i < N; ++i) {
    if (tags[i] == tag) return i;
  }
  return std::nullopt;
}

// ---- Compact writer ----

template <class T>
void append_decimal(std::string& out, T v) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so to_chars cannot run out of
  // room and its error code needs no check. It adds no terminator, hence the end pointer.
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

// What a float field is written as: JSON has no infinities or NaN, and every written
// event must read back, so an infinity becomes the largest finite float of its sign
// and NaN (nothing was measured) becomes 0.
float writable_float(float v) {
  if (std::isnan(v)) return 0.0f;
  // copysign keeps the direction: negative infinity becomes about -3.4028235e+38.
  if (std::isinf(v)) return std::copysign(std::numeric_limits<float>::max(), v);
  return v;
}

// The shortest text that reads back as the same float; integral values keep ".0".
void append_float(std::string& out, float v) {
  v = writable_float(v);
  // The caller's string already holds earlier text, such as the "e" in "type", so the search below
  // must start where this number begins.
  const std::size_t start = out.size();
  fmt::format_to(std::back_inserter(out), "{}", v);
  // 12 becomes 12.0, which keeps it recognisable as a float. 0.5 has a point and 1e+20 an
  // exponent, so both stay as they are.
  if (out.find_first_of(".eE", start) == std::string::npos) out += ".0";
}

// Appends JSON without spaces to a string owned by the caller, which must outlive the writer.
// Overload resolution on the field's type picks the format, so a field of a new type needs a
// value() overload here. Existing text in the string is kept.
class CompactWriter {
 public:
  explicit CompactWriter(std::string& out) : out_(out) {}

  void value(const std::string& s) { append_json_string(out_, s); }
  void value(bool b) { out_ += b ? "true" : "false"; }
  void value(std::uint32_t v) { append_decimal(out_, v); }
  void value(std::uint64_t v) { append_decimal(out_, v); }
  void value(float v) { append_float(out_, v); }
  template <class T>
  void value(const std::optional<T>& v) {
    // An empty optional is written as null and its name stays in the output; the field is not left
    // out.
    if (v) {
      value(*v);
    } else {
      out_ += "null";
    }
  }
  void value(const std::filesystem::path& p) {
    const std::string& bytes = p.native();
    // A path that is not UTF-8 has no text form; writing it lossily would name another file.
    if (!is_utf8(bytes)) {
      // Nothing is written after the colon, so the output is no longer valid JSON. The flag is the
      // only sign of it, and whoever writes a record with a path has to check bad_path() before
      // using the text.
      bad_path_ = true;
      return;
    }
    append_json_string(out_, bytes);
  }
  void value(const Permissions& p) { record(p); }
  void value(const UnattendedSecret& s) { record(s); }
  void value(const FileEvent& e) {
    // The index and the visited alternative come from the same variant, so tag and fields belong
    // together.
    std::visit([&](const auto& alt) { tagged("type", kFileEventTags[e.index()], alt); }, e);
  }

  // {"name":value,...} in declaration order.
  template <class R>
  void record(const R& r) {
    out_ += '{';
    bool first = true;
    // The fold over the comma operator runs strictly left to right, which gives the fields their
    // declared order and lets "first" drop the comma before the first one.
    std::apply(
        [&](const auto&... m) {
          ((out_ += first ? "\"" : ",\"", first = false, out_ += m.name, out_ += "\":", value(r.*m.ptr)), ...);
        },
        Fields<R>::list);
    out_ += '}';
  }

  // {"key":"tag","name":value,...}
  template <class R>
  void tagged(std::string_view key, std::string_view tag, const R& r) {
    // The tag comes first, so each field after it can start with a comma without tracking the
    // first. A record without fields closes right after its tag. No field may have the same name
    // as the key, or the object would hold that name twice.
    out_ += "{\"";
    out_ += key;
    out_ += "\":\"";
    out_ += tag;  // tags and field names are plain ASCII
    out_ += '"';
    std::apply([&](const auto&... m) { ((out_ += ",\"", out_ += m.name, out_ += "\":", value(r.*m.ptr)), ...); },
               Fields<R>::list);
    out_ += '}';
  }

  bool bad_path() const { return bad_path_; }

 private:
  std::string& out_;
  bool bad_path_ = false;
};

// ---- Indented writer ----

template <class R>
std::string pretty_record(const R& r, int indent_level) {
  // Two spaces per level, with the fields one level deeper than the braces: at indent_level 1 the
  // fields get four spaces and the closing brace two. The opening brace gets none, so the result
  // can follow a name on the same line.
  const std::string inner(static_cast<std::size_t>(2 * (indent_level + 1)), ' ');
  std::string out = "{\n";
  bool first = true;
  // Each field value is written in compact form, so a nested record would stay on one line. The
  // temporary writer takes its bad_path flag with it, so a record with a path field needs another
  // way to report a bad path.
  std::apply(
      [&](const auto&... m) {
        ((out += first ? "" : ",\n", first = false, out += inner, out += '"', out += m.name,
          out += "\": ", CompactWriter(out).value(r.*m.ptr)),
         ...);
      },
      Fields<R>::list);
  out += '\n';
  out.append(static_cast<std::size_t>(2 * indent_level), ' ');
  out += '}';
  return out;
}

// ---- Document values ----

nlohmann::json document(const std::string& s) {
  // The document model refuses to print text that is not UTF-8.
  return to_valid_utf8(s);
}
nlohmann::json document(bool b) { return b; }
nlohmann::json document(std::uint32_t v) { return v; }
nlohmann::json document(std::uint64_t v) { return v; }
// The widening to double is exact but shows more digits than the compact writer: 0.1f prints as
// 0.10000000149011612 from the document and as 0.1 there. writable_float keeps NaN and infinities
// out, which the document would print as null.
nlohmann::json document(float v) { return static_cast<double>(writable_float(v)); }
// Declared ahead because the templates below look these overloads up where the templates are
// defined. Argument-dependent lookup does not search the unnamed namespace, so a later declaration
// would not be found.
nlohmann::json document(const Permissions& p);
nlohmann::json document(const FileEvent& e);
template <class T>
nlohmann::json document(const std::optional<T>& v) {
  // Becomes JSON null, matching the compact writer.
  if (!v) return nullptr;
  return document(*v);
}

// A null tag means a plain record, as for Permissions. The object sorts its names, so the fields
// print in alphabetical order rather than in the declared order of the compact writer.
template <class R>
nlohmann::json document_record(const R& r, const char* tag) {
  nlohmann::json out = nlohmann::json::object();
  if (tag) out["type"] = tag;
  std::apply([&](const auto&... m) { ((out[std::string(m.name)] = document(r.*m.ptr)), ...); }, Fields<R>::list);
  return out;
}

nlohmann::json document(const Permissions& p) { return document_record(p, nullptr); }
nlohmann::json document(const FileEvent& e) {
  // data() can serve as a C string because the tag views cover whole string literals, which end in
  // a zero byte. A view of part of a string would not work here.
  return std::visit([&](const auto& alt) { return document_record(alt, kFileEventTags[e.index()].data()); }, e);
}

// ---- Readers ----

template <class R>
ReadResult<void> read_fields(const FieldSource& source, R& r) {
  // Turns the field list into one bind call that takes references into r, so the values land
  // directly in the record. The source decides whether they come from named members or from array
  // elements.
  return std::apply([&](const auto&... m) { return source.bind(field(m.name, r.*m.ptr)...); }, Fields<R>::list);
}

template <class V, std::size_t I>
ReadResult<V> read_alternative(const FieldSource& source) {
  // The braces give members without their own initializer a zero or empty value before binding. On
  // an error this partly filled record is dropped.
  std::variant_alternative_t<I, V> alt{};
  if (auto r = read_fields(source, alt); !r) return std::unexpected(std::move(r.error()));
  // Building by index rather than by type ties the result to the tag that was read.
  return V(std::in_place_index<I>, std::move(alt));
}

template <class V>
ReadResult<V> read_variant(std::size_t index, const FieldSource& source) {
  // A table with one reader per alternative, built at compile time, turns the run-time index into
  // the template argument that read_alternative needs.
  static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array{&read_alternative<V, I>...};
  }(std::make_index_sequence<std::variant_size_v<V>>{});
  // The index is not checked here. It has to come from read_tag, which stays below the number of
  // tags, and the assertions on the tag arrays make that number equal to the size of the variant.
  return readers[index](source);
}

// How a tagged union names its tag and reports tag problems.
struct TagRules {
  std::string_view key;
  // A view of one of the constexpr tag arrays, which live as long as the program.
  std::span<const std::string_view> tags;
  bool index_allowed;  // the tag may also be the variant index
  // The kinds below let each union report the same problem in its own way; the message texts are
  // shared.
  ReadErrorKind not_a_container;
  ReadErrorKind tag_not_string;
  ReadErrorKind missing_tag;
  ReadErrorKind duplicate_tag;
};

// Events have error kinds of their own for tag problems, so a caller can tell a missing tag from a
// missing field.
constexpr TagRules kEventRules{"type",
                               kEventTags,
                               false,
                               ReadErrorKind::NotAnObject,
                               ReadErrorKind::TagNotString,
                               ReadErrorKind::MissingTag,
                               ReadErrorKind::DuplicateTag};
// Commands use "cmd" as their key and report tag problems with the general kinds, as if the tag
// were an ordinary field.
constexpr TagRules kCommandRules{"cmd",
                                 kCommandTags,
                                 false,
                                 ReadErrorKind::WrongType,
                                 ReadErrorKind::WrongType,
                                 ReadErrorKind::MissingField,
                                 ReadErrorKind::DuplicateField};
// The one union here that accepts a number as its tag: {"type":2,...} reads as a sent event. The
// writers still produce the name.
constexpr TagRules kFileEventRules{"type",
                                   kFileEventTags,
                                   true,
                                   ReadErrorKind::WrongType,
                                   ReadErrorKind::WrongType,
                                   ReadErrorKind::MissingField,
                                   ReadErrorKind::DuplicateField};

// Builds the list for the unknown-tag message, for example `progress`, `received`, `sent`,
// `failed`.
std::string tag_list(std::span<const std::string_view> tags) {
  std::string out;
  for (std::string_view t : tags) {
    if (!out.empty()) out += ", ";
    out += '`';
    out += t;
    out += '`';
  }
  return out;
}

// Returns the variant index for a tag value. A string is matched against the names even where an
// index is allowed, so "2" in quotes is an unknown tag and not the third alternative.
ReadResult<std::size_t> read_tag(const StrictValue& value, const TagRules& rules) {
  if (value.is_string()) {
    const std::string& tag = value.as_string();
    for (std::size_t i = 0; i < rules.tags.size(); ++i) {
      if (rules.tags[i] == tag) return i;
    }
    // The tag comes from the input, so it is made valid UTF-8 before it goes into the message.
    return read_fail(ReadErrorKind::UnknownTag,
                     fmt::format("unknown tag `{}`, expected one of {}", to_valid_utf8(tag), tag_list(rules.tags)));
  }
  // Where an index is not allowed, or the number is not written as an integer, control falls
  // through to the error for a tag that is not a string.
  if (rules.index_allowed && value.is_number() && value.as_number().written_as_integer()) {
    const auto index = value.as_number().as_u64();
    // The first test covers integers that as_u64 cannot give, the second those past the end: with
    // four tags, 4 fails with "expected 0 to 3".
    if (index && *index < rules.tags.size()) return static_cast<std::size_t>(*index);
    return read_fail(ReadErrorKind::InvalidTagValue,
                     fmt::format("tag index out of range, expected 0 to {}", rules.tags.size() - 1));
  }
  return read_fail(rules.tag_not_string, fmt::format("`{}` must be a string, found {}", rules.key, value.type_name()));
}

// Accepts two shapes: an object with the tag under rules.key, or an array with the tag as its
// first element and the field values after it, such as ["reject", sid].
template <class V>
ReadResult<V> read_tagged(const StrictValue& value, const TagRules& rules) {
  if (value.is_object()) {
    const StrictValue::Object& members = value.members();
    bool found = false;
    std::size_t index = 0;
    // The tag may stand anywhere among the members, and the loop goes on after finding it so that
    // a second one is reported instead of ignored. An unreadable first tag is reported before a
    // duplicate is noticed.
    for (const StrictMember& m : members) {
      if (m.name != rules.key) continue;
      if (found) return read_fail(rules.duplicate_tag, fmt::format("duplicate field `{}`", rules.key));
      auto tag = read_tag(m.value, rules);
      if (!tag) return std::unexpected(std::move(tag.error()));
      index = *tag;
      found = true;
    }
    if (!found) return read_fail(rules.missing_tag, fmt::format("missing field `{}`", rules.key));
    // The tag member is left out, so the alternative's fields are bound against the remaining
    // members only.
    return read_variant<V>(index, FieldSource::from_members_except(members, rules.key));
  }
  if (value.is_array()) {
    const StrictValue::Array& elements = value.elements();
    if (elements.empty())
      return read_fail(rules.missing_tag, fmt::format("missing field `{}`: empty array", rules.key));
    auto tag = read_tag(elements.front(), rules);
    if (!tag) return std::unexpected(std::move(tag.error()));
    // The fields start at the second element. For an alternative without fields the rest is an
    // empty span.
    auto read = read_variant<V>(*tag, FieldSource::from_elements(std::span(elements).subspan(1)));
    // The length error counts the elements without the tag, one fewer than the array in the text,
    // so the message says what the count refers to.
    if (!read &&
        (read.error().kind == ReadErrorKind::ArrayTooShort || read.error().kind == ReadErrorKind::ArrayTooLong))
      read.error().message += " after the tag";
    return read;
  }
  return read_fail(rules.not_a_container, fmt::format("expected an object or an array, found {}", value.type_name()));
}

// Reads a record that has no tag. bind_record gets the whole value and checks its shape, and the
// record is returned only if the binding succeeded.
template <class R>
ReadResult<R> read_record(const StrictValue& value) {
  R r{};
  ReadResult<void> bound =
      std::apply([&](const auto&... m) { return bind_record(value, field(m.name, r.*m.ptr)...); }, Fields<R>::list);
  if (!bound) return std::unexpected(std::move(bound.error()));
  return r;
}

}  // namespace

// ---- Public writers ----

void append_engine_event_json(const EngineEvent& event, std::string& out) {
  // Adds to the end of out without clearing it, so a caller can build a longer text around the
  // event or reuse one buffer.
  CompactWriter writer(out);
  std::visit([&](const auto& alt) { writer.tagged("type", kEventTags[event.index()], alt); }, event);
}

std::string engine_event_to_json(const EngineEvent& event) {
  std::string out;
  // Room for a short event without growing the string; longer ones still fit, as the string grows
  // when needed.
  out.reserve(96);
  append_engine_event_json(event, out);
  return out;
}

// Builds the same content as the compact text, but as a document that can be placed inside a
// larger one.
nlohmann::json engine_event_to_value(const EngineEvent& event) {
  return std::visit([&](const auto& alt) { return document_record(alt, kEventTags[event.index()].data()); }, event);
}

// The view refers to a string literal and stays valid after the event is gone.
std::string_view engine_event_tag(const EngineEvent& event) { return kEventTags[event.index()]; }
// The reverse of engine_event_tag: the result is the index the event has in the variant, or
// nullopt for an unknown name.
std::optional<std::size_t> engine_event_tag_from_str(std::string_view tag) { return find_tag(kEventTags, tag); }

// Appends to out like the event writer, but can fail. After a failure out holds a broken piece of
// JSON behind its earlier content, so the caller must discard what was added.
Result<void> engine_command_to_json(const EngineCommand& command, std::string& out) {
  CompactWriter writer(out);
  std::visit([&](const auto& alt) { writer.tagged("cmd", kCommandTags[command.index()], alt); }, command);
  // The flag is known only after the whole command was written, which is why the check comes last.
  if (writer.bad_path()) return fail("send_file path is not valid UTF-8, so it has no text form");
  return {};
}

std::string_view engine_command_tag(const EngineCommand& command) { return kCommandTags[command.index()]; }
std::optional<std::size_t> engine_command_tag_from_str(std::string_view tag) { return find_tag(kCommandTags, tag); }

std::string file_event_to_json(const FileEvent& event) {
  std::string out;
  CompactWriter(out).value(event);
  return out;
}
nlohmann::json file_event_to_value(const FileEvent& event) { return document(event); }

std::string permissions_to_json(const Permissions& perms) {
  std::string out;
  CompactWriter(out).value(perms);
  return out;
}
// indent_level is the depth of the surrounding object, 0 when the record stands alone.
std::string permissions_to_json_pretty(const Permissions& perms, int indent_level) {
  return pretty_record(perms, indent_level);
}
nlohmann::json permissions_to_value(const Permissions& perms) { return document(perms); }

std::string unattended_secret_to_json(const UnattendedSecret& secret) {
  std::string out;
  CompactWriter(out).value(secret);
  return out;
}
std::string unattended_secret_to_json_pretty(const UnattendedSecret& secret, int indent_level) {
  return pretty_record(secret, indent_level);
}

// ---- Public readers ----

ReadResult<StrictValue> parse_settings_file(std::string_view bytes, std::string_view file_name) {
  // Checked before parsing so that the message can name the file; parse_strict receives only the
  // bytes.
  if (!is_utf8(bytes)) return read_fail(ReadErrorKind::Syntax, fmt::format("{} is not UTF-8 text", file_name));
  return parse_strict(bytes);
}

// For a value that is already parsed, for example as part of a larger document. The text version
// below parses first and then comes through here, so both apply the same rules.
ReadResult<EngineEvent> engine_event_from_value(const StrictValue& value) {
  return read_tagged<EngineEvent>(value, kEventRules);
}

ReadResult<EngineEvent> engine_event_from_json(std::string_view text) {
  auto value = parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return engine_event_from_value(*value);
}

// The same path as for events, but with "cmd" as the key and the general error kinds.
ReadResult<EngineCommand> engine_command_from_value(const StrictValue& value) {
  return read_tagged<EngineCommand>(value, kCommandRules);
}

ReadResult<EngineCommand> engine_command_from_json(std::string_view text) {
  auto value = parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return engine_command_from_value(*value);
}

// Takes the tag as a name or as an index, in the object form as well as in the array form.
ReadResult<FileEvent> file_event_from_value(const StrictValue& value) {
  return read_tagged<FileEvent>(value, kFileEventRules);
}

ReadResult<Permissions> permissions_from_value(const StrictValue& value) { return read_record<Permissions>(value); }

ReadResult<UnattendedSecret> unattended_secret_from_value(const StrictValue& value) {
  return read_record<UnattendedSecret>(value);
}

// Reads into a temporary first, so out keeps its old value when the read fails. The two readers
// after this one work the same way.
ReadResult<void> ValueReader<Permissions>::read(const StrictValue& value, Permissions& out) {
  auto r = permissions_from_value(value);
  if (!r) return std::unexpected(std::move(r.error()));
  out = *r;
  return {};
}

ReadResult<void> ValueReader<UnattendedSecret>::read(const StrictValue& value, UnattendedSecret& out) {
  auto r = unattended_secret_from_value(value);
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(*r);
  return {};
}

// Goes back through read_tagged, so a file event held in another record gets the full tag checks
// of its own union.
ReadResult<void> ValueReader<FileEvent>::read(const StrictValue& value, FileEvent& out) {
  auto r = file_event_from_value(value);
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(*r);
  return {};
}

ReadResult<void> ValueReader<std::filesystem::path>::read(const StrictValue& value, std::filesystem::path& out) {
  if (!value.is_string()) return detail::wrong_type(value, "a string");
  // The string is taken as it is: an empty one gives an empty path, and nothing checks that the
  // file exists.
  out = std::filesystem::path(value.as_string());
  return {};
}

}  // namespace kestro
