#pragma once
// The data channels' protocol: the JSON objects, named by their "t", on the control
// channel "input" and the file channel "files" (whose binary messages, the file bytes,
// stay raw and are not described here). One record per message and direction, one
// writer, one reader per direction.
//
// Writer: compact JSON with the keys of every object, nested ones too, in ascending
// order, as the host has always written them; an absent optional member is null, except
// where the field says it is left out.
// Readers: lenient, as every reader of these channels has been. Keys come in any order,
// unknown ones are ignored, and a member that is missing or of another JSON type leaves
// its field at the default the record gives it. Only the message itself is refused: not
// JSON, not an object, or a "t" that is no text or names no type of this direction.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestro::channels {

// ---- Control channel "input", viewer to host (declaration order = variant index) ----

namespace control_to_host {
// Pointer positions are fractions of the captured monitor; any JSON number.
struct Move {
  std::optional<double> x;
  std::optional<double> y;
  bool operator==(const Move&) const = default;
};
// b: the viewer's button (0 left, 1 middle, 2 right); a non-negative integer.
struct Down {
  std::optional<std::uint64_t> b;
  std::optional<double> x;
  std::optional<double> y;
  bool operator==(const Down&) const = default;
};
struct Up {
  std::optional<std::uint64_t> b;
  std::optional<double> x;
  std::optional<double> y;
  bool operator==(const Up&) const = default;
};
// d: the vertical wheel, h: the horizontal one; integers in the signed 64-bit range.
struct Wheel {
  std::optional<std::int64_t> d;
  std::optional<std::int64_t> h;
  bool operator==(const Wheel&) const = default;
};
// code: the key's code as the browser names it ("KeyA"); down false unless true.
struct Key {
  std::optional<std::string> code;
  bool down = false;
  bool operator==(const Key&) const = default;
};
struct Text {
  std::optional<std::string> s;
  bool operator==(const Text&) const = default;
};
// a: the system action ("cad", "lock", "signout", "closeprompt", "taskmgr").
struct Sys {
  std::optional<std::string> a;
  bool operator==(const Sys&) const = default;
};
struct Quality {
  std::string mode = "auto";
  bool operator==(const Quality&) const = default;
};
// A clipboard text, whole or part k of n of a long one.
struct Clip {
  std::optional<std::string> text;
  std::optional<std::uint64_t> part;   // left out when none
  std::optional<std::uint64_t> parts;  // left out when none
  bool operator==(const Clip&) const = default;
};
struct Chat {
  std::optional<std::string> text;
  bool operator==(const Chat&) const = default;
};
// index: a position in the monitor list; a negative, fractional or non-numeric one is 0.
struct Monitor {
  std::uint64_t index = 0;
  bool operator==(const Monitor&) const = default;
};
// "monitors?": the viewer asks for the monitor list.
struct MonitorsQuery {
  bool operator==(const MonitorsQuery&) const = default;
};
}  // namespace control_to_host

using ControlToHost = std::variant<control_to_host::Move, control_to_host::Down, control_to_host::Up,
                                   control_to_host::Wheel, control_to_host::Key, control_to_host::Text,
                                   control_to_host::Sys, control_to_host::Quality, control_to_host::Clip,
                                   control_to_host::Chat, control_to_host::Monitor, control_to_host::MonitorsQuery>;

// ---- Control channel "input", host to viewer ----

namespace control_to_viewer {
struct Perms {
  bool input = false;
  bool files = false;
  bool clipboard = false;
  bool operator==(const Perms&) const = default;
};
// list: the monitor objects {index, name, width, height, primary} as they were listed.
struct Monitors {
  nlohmann::json list = nlohmann::json::array();
  std::uint64_t current = 0;
  bool operator==(const Monitors&) const = default;
};
struct CursorShape {
  std::uint64_t id = 0;
  std::string png;  // base64 of an RGBA PNG image
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::uint32_t hx = 0;
  std::uint32_t hy = 0;
  bool operator==(const CursorShape&) const = default;
};
// x, y: fractions of the captured monitor, not clamped.
struct Cursor {
  double x = 0;
  double y = 0;
  bool visible = false;
  std::uint64_t id = 0;
  bool operator==(const Cursor&) const = default;
};
struct Clip {
  std::string text;
  std::optional<std::uint64_t> part;   // left out when none
  std::optional<std::uint64_t> parts;  // left out when none
  bool operator==(const Clip&) const = default;
};
// One file or folder on the host's clipboard.
struct ClipFile {
  std::string path;
  std::string name;
  std::uint64_t size = 0;
  bool dir = false;
  bool operator==(const ClipFile&) const = default;
};
struct ClipFiles {
  std::vector<ClipFile> files;
  bool operator==(const ClipFiles&) const = default;
};
struct Chat {
  std::string text;
  bool operator==(const Chat&) const = default;
};
// How the system action of a "sys" went.
struct Sys {
  std::string a;
  bool ok = false;
  std::optional<std::string> error;  // left out when none
  std::optional<bool> unavailable;   // left out when none
  bool operator==(const Sys&) const = default;
};
// "input": an input message the host could never take.
struct InputRefused {
  std::string type;
  bool ok = false;
  std::string error;
  bool operator==(const InputRefused&) const = default;
};
}  // namespace control_to_viewer

using ControlToViewer =
    std::variant<control_to_viewer::Perms, control_to_viewer::Monitors, control_to_viewer::CursorShape,
                 control_to_viewer::Cursor, control_to_viewer::Clip, control_to_viewer::ClipFiles,
                 control_to_viewer::Chat, control_to_viewer::Sys, control_to_viewer::InputRefused>;

// ---- File channel "files", viewer to host ----

namespace files_to_host {
// One file follows as binary messages; dir: the host folder to save it in, clip: the
// paste it belongs to (the viewer writes null for none).
struct Begin {
  std::string name = "file";
  std::uint64_t size = 0;
  std::optional<std::string> dir;
  std::optional<std::string> clip;
  bool operator==(const Begin&) const = default;
};
struct End {
  bool operator==(const End&) const = default;
};
struct Cancel {
  std::string reason = "cancelled";
  bool operator==(const Cancel&) const = default;
};
// A host folder to list; "" asks for the roots.
struct Ls {
  std::string path;
  bool operator==(const Ls&) const = default;
};
// A host file to send; none: the message is ignored.
struct Get {
  std::optional<std::string> path;
  bool operator==(const Get&) const = default;
};
}  // namespace files_to_host

using FilesToHost = std::variant<files_to_host::Begin, files_to_host::End, files_to_host::Cancel, files_to_host::Ls,
                                 files_to_host::Get>;

// ---- File channel "files", host to viewer ----

namespace files_to_viewer {
struct Begin {
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const Begin&) const = default;
};
struct End {
  bool operator==(const End&) const = default;
};
struct Cancel {
  std::string reason;
  bool operator==(const Cancel&) const = default;
};
// A listing {path, parent, entries} (parent null for the roots), or {path, error}; a
// long one in parts that also carry part and parts. Every member but path is left out
// when none.
struct Ls {
  std::string path;
  std::optional<nlohmann::json> parent;
  std::optional<nlohmann::json> entries;  // the entries {d, m, n, s}
  std::optional<std::string> error;
  std::optional<std::uint64_t> part;
  std::optional<std::uint64_t> parts;
  bool operator==(const Ls&) const = default;
};
}  // namespace files_to_viewer

using FilesToViewer =
    std::variant<files_to_viewer::Begin, files_to_viewer::End, files_to_viewer::Cancel, files_to_viewer::Ls>;

// ---- Writer ----

// The message as a document (its "t" included) and as its text; the text is json_dump
// of the document.
nlohmann::json to_value(const ControlToHost& message);
nlohmann::json to_value(const ControlToViewer& message);
nlohmann::json to_value(const FilesToHost& message);
nlohmann::json to_value(const FilesToViewer& message);
std::string to_text(const ControlToHost& message);
std::string to_text(const ControlToViewer& message);
std::string to_text(const FilesToHost& message);
std::string to_text(const FilesToViewer& message);

std::string_view type_of(const ControlToHost& message);
std::string_view type_of(const ControlToViewer& message);
std::string_view type_of(const FilesToHost& message);
std::string_view type_of(const FilesToViewer& message);

// ---- Readers ----

struct ReadFailure {
  enum class Kind {
    NotJson,
    NotAnObject,
    UnknownType,  // type holds the "t" member's text ("" when absent or no text)
  } kind;
  std::string type;
  bool operator==(const ReadFailure&) const = default;
};

template <class T>
using ReadOutcome = std::expected<T, ReadFailure>;

// From a message's bytes (text and binary alike), or from a document already parsed.
ReadOutcome<ControlToHost> read_control_to_host(std::string_view text);
ReadOutcome<ControlToHost> read_control_to_host_document(const nlohmann::json& document);
ReadOutcome<ControlToViewer> read_control_to_viewer(std::string_view text);
ReadOutcome<FilesToHost> read_files_to_host(std::string_view text);
ReadOutcome<FilesToViewer> read_files_to_viewer(std::string_view text);
ReadOutcome<FilesToViewer> read_files_to_viewer_document(const nlohmann::json& document);

// The members of one record from an object (none from anything else), by the readers'
// rules, whatever its "t". For the records of ControlToHost.
template <class R>
R read_members(const nlohmann::json& object);

// ---- The table of the protocol ----

// Every message type of each direction with its member names (as written, "t" aside),
// for the checks that other ends' tables match this one.
struct MessageShape {
  std::string_view type;
  std::vector<std::string_view> members;
};
std::vector<MessageShape> control_to_host_shapes();
std::vector<MessageShape> control_to_viewer_shapes();
std::vector<MessageShape> files_to_host_shapes();
std::vector<MessageShape> files_to_viewer_shapes();

}  // namespace kestro::channels
