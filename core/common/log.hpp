#pragma once
// Operational log lines of the engine, session, capture and input code: one line on
// standard error beginning "[agent] ", written with a single call so lines of
// concurrent threads never interleave.

#include <fmt/format.h>

#include <string_view>

namespace kestro {

void agent_log_line(std::string_view text);

template <class... Args>
void agent_log(fmt::format_string<Args...> format, Args&&... args) {
  agent_log_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kestro
