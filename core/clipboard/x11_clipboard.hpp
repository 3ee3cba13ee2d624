#pragma once
// The X11 CLIPBOARD selection, served by a thread of its own: its own Display and a
// hidden, never-mapped window, polling the X connection and an eventfd for commands.
// Reads convert the selection to a target (INCR transfers included); owning serves
// the given targets to other clients (with INCR above the chunk size) until another
// client takes the selection.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kestro {

class X11Clipboard {
 public:
  // Opens the display (nullptr: $DISPLAY). ok() tells whether that worked.
  explicit X11Clipboard(const char* display_name = nullptr);
  ~X11Clipboard();
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  bool ok() const;

  // The selection converted to target (e.g. "UTF8_STRING"): its bytes, or none when
  // there is no owner, the owner refuses, or no answer comes in time. At most
  // max_bytes are accepted; a larger answer reads as none, is not transferred beyond
  // what tells its size, and sets *too_large.
  std::optional<std::string> read(const std::string& target, std::size_t max_bytes = 16 << 20,
                                  std::chrono::milliseconds timeout = std::chrono::milliseconds(1500),
                                  bool* too_large = nullptr);

  // Counts the changes of the selection's owner (a client took it, or its owner went
  // away), as the server reports them: equal values mean nobody has put anything new
  // on the clipboard in between. Without the server's selection events every call
  // gives a new value.
  std::uint64_t owner_changes();

  // Takes the selection and serves these targets (name -> bytes, each sent with its
  // own name as type, except those given in type_overrides). TARGETS and TIMESTAMP
  // are added. False when the selection could not be taken.
  struct Content {
    std::map<std::string, std::string> targets;
    std::map<std::string, std::string> types;  // target -> type name when they differ
    // Also own PRIMARY with the same content, for the clients (terminals above all)
    // whose paste key reads that selection.
    bool also_primary = false;
  };
  bool own(Content content);

  // Whether this instance owns the selection right now.
  bool owns();

  // Transfers above this many bytes go out in INCR chunks of this size.
  std::size_t incr_chunk_size();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro
