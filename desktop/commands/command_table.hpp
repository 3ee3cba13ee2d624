#pragma once
// The table of every command the pages can call: exact names, page arguments with their
// keys and types in decoding order, the injected arguments, and where each runs.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kestro::desktop {

enum class ArgType : std::uint8_t { String, Bool, U32, U64, OptionalString, SessionArgs };

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

enum class RunsOn : std::uint8_t {
  Main,  // synchronously on the shell's main thread, inside the dispatcher call
  Task,  // as a task on the async runtime
};

// Injected arguments (never sent by a page), in decoding order.
enum Injected : std::uint8_t {
  kInjectNone = 0,
  kInjectApp = 1 << 0,
  kInjectState = 1 << 1,
  kInjectPending = 1 << 2,
  kInjectWindow = 1 << 3,
  kInjectRawPayload = 1 << 4,  // save_download, download_write: the raw payload with its headers
};

struct CommandRow {
  std::string_view name;
  std::span<const ArgSpec> args;
  std::uint8_t injected;
  RunsOn runs;
};

// All 43 rows.
std::span<const CommandRow> command_table();

// The row of exactly this name (byte for byte, case-sensitive), or none.
const CommandRow* find_command(std::string_view name);

}  // namespace kestro::desktop
