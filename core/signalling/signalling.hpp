#pragma once
// The signalling protocol: the JSON objects, one a WebSocket text frame, named by their
// "type", that hosts and viewers exchange with kestro-server. One record per message and
// direction, one writer, one reader per direction.
//
// Writer: the members in sorted order, as every end has always written them (the
// server's relayed candidates and the older hosts' messages byte for byte); an absent
// optional text is null, except where the field says it is left out.
// Readers: lenient, as every reader of this protocol has been: unknown members are
// ignored, a text field that is absent or no string reads as empty (or none, for an
// optional one), a value field as null. Only the frame itself is refused: not JSON, not
// an object, nested too deep (the server's limit), or of a type this direction has not.
// Repeated members: the last one counts.

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestro::signalling {

// Sent to any peer the server refuses or drops; the server ends the socket after it.
struct Error {
  nlohmann::json message;  // the server writes a text; a host reports whatever came
  bool operator==(const Error&) const = default;
};

// ---- What hosts and viewers send the server (declaration order = variant index) ----

namespace to_server {
// A host's first message.
struct Register {
  std::string device_id;
  std::string device_key;
  std::string name;
  std::string version;
  bool operator==(const Register&) const = default;
};
// A host links its account (empty token: unlinks).
struct Account {
  std::string token;
  bool operator==(const Account&) const = default;
};
// A host waits on a support desk (empty code: leaves it).
struct Support {
  std::string code;
  std::string note;
  bool operator==(const Support&) const = default;
};
struct Offer {
  std::string sid;
  std::optional<std::string> sdp;  // none: no text, and the server drops the offer
  bool operator==(const Offer&) const = default;
};
// A candidate, from a host (with its sid) or a viewer; relayed as it came.
struct Ice {
  std::string sid;
  std::optional<nlohmann::json> candidate;  // left out when none
  bool operator==(const Ice&) const = default;
};
struct Reject {
  std::string sid;
  std::string reason;
  bool operator==(const Reject&) const = default;
};
// From a host (sid, reason) or a viewer (neither).
struct End {
  std::string sid;
  std::string reason;
  bool operator==(const End&) const = default;
};
// A viewer's first message.
struct Connect {
  std::string device_id;
  std::string password;
  std::string token;
  std::string client;
  bool operator==(const Connect&) const = default;
};
struct Answer {
  std::optional<std::string> sdp;  // none: no text, and the server drops the answer
  bool operator==(const Answer&) const = default;
};
// Which of these devices are online; an element that is no text is none (and counts).
struct Presence {
  std::optional<std::vector<std::optional<std::string>>> ids;  // none: not a list
  bool operator==(const Presence&) const = default;
};
struct Ping {
  bool operator==(const Ping&) const = default;
};
}  // namespace to_server

using ToServer = std::variant<to_server::Register, to_server::Account, to_server::Support, to_server::Offer,
                              to_server::Ice, to_server::Reject, to_server::End, to_server::Connect, to_server::Answer,
                              to_server::Presence, to_server::Ping>;

// ---- What the server sends a host ----

namespace to_host {
struct Registered {
  nlohmann::json ice_servers;
  std::optional<std::string> account;
  bool operator==(const Registered&) const = default;
};
struct Account {
  std::optional<std::string> email;
  std::optional<std::string> error;
  bool operator==(const Account&) const = default;
};
struct Support {
  std::optional<std::string> supporter;
  std::optional<std::string> error;
  bool operator==(const Support&) const = default;
};
struct UpdateNow {
  bool operator==(const UpdateNow&) const = default;
};
struct Connect {
  std::string sid;
  std::optional<std::string> from;
  nlohmann::json ice_servers;
  std::optional<std::string> account;  // the signed-in viewer, when this host's account is its own
  std::optional<std::string> support;  // the supporter, when this host waits on its desk
  std::string password;
  bool operator==(const Connect&) const = default;
};
struct Answer {
  std::string sid;
  std::string sdp;
  bool operator==(const Answer&) const = default;
};
struct Ice {
  std::string sid;
  nlohmann::json candidate;
  bool operator==(const Ice&) const = default;
};
struct End {
  std::string sid;
  bool operator==(const End&) const = default;
};
}  // namespace to_host

using ToHost = std::variant<to_host::Registered, to_host::Account, to_host::Support, to_host::UpdateNow, Error,
                            to_host::Connect, to_host::Answer, to_host::Ice, to_host::End>;

// ---- What the server sends a viewer ----

namespace to_viewer {
struct Pending {
  bool operator==(const Pending&) const = default;
};
struct Offer {
  std::string sdp;
  nlohmann::json ice_servers;
  bool operator==(const Offer&) const = default;
};
struct Ice {
  nlohmann::json candidate;
  bool operator==(const Ice&) const = default;
};
struct Reject {
  std::string reason;
  bool operator==(const Reject&) const = default;
};
struct End {
  std::optional<std::string> reason;  // left out when none
  bool operator==(const End&) const = default;
};
struct Presence {
  std::vector<std::string> online;
  bool operator==(const Presence&) const = default;
};
}  // namespace to_viewer

using ToViewer = std::variant<to_viewer::Pending, to_viewer::Offer, to_viewer::Ice, to_viewer::Reject, to_viewer::End,
                              Error, to_viewer::Presence>;

// ---- Writer ----

// The message as a document (its "type" included) and as its text; the text is
// json_dump of the document.
nlohmann::json to_value(const ToServer& message);
nlohmann::json to_value(const ToHost& message);
nlohmann::json to_value(const ToViewer& message);
std::string to_text(const ToServer& message);
std::string to_text(const ToHost& message);
std::string to_text(const ToViewer& message);
// The same text as either direction's (the server refuses a peer before it knows its role).
std::string to_text(const Error& message);

std::string_view type_of(const ToServer& message);
std::string_view type_of(const ToHost& message);
std::string_view type_of(const ToViewer& message);

// ---- Readers ----

struct ReadFailure {
  enum class Kind {
    NotJson,
    TooDeep,  // arrays and objects nested deeper than the reader's limit
    NotAnObject,
    UnknownType,  // type holds the "type" member's text ("" when absent or no text)
  } kind;
  std::string type;
  bool operator==(const ReadFailure&) const = default;
};

template <class T>
using ReadOutcome = std::expected<T, ReadFailure>;

// max_nesting: how deep arrays and objects may nest, the message itself counted; 0 for
// no limit (the server has one, the hosts none).
ReadOutcome<ToServer> read_to_server(std::string_view text, int max_nesting);
ReadOutcome<ToHost> read_to_host(std::string_view text, int max_nesting = 0);
ReadOutcome<ToViewer> read_to_viewer(std::string_view text, int max_nesting = 0);

// ---- The table of the protocol ----

// Every message type of each direction with its member names (as written, "type" aside),
// for the checks that other ends' tables match this one.
struct MessageShape {
  std::string_view type;
  std::vector<std::string_view> members;
};
std::vector<MessageShape> to_server_shapes();
std::vector<MessageShape> to_host_shapes();
std::vector<MessageShape> to_viewer_shapes();

}  // namespace kestro::signalling
