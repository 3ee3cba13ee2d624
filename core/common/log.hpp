#pragma once
// Operational log lines of the engine, session, capture and input code: one line on
// standard error beginning "[agent] ", written with a single call so lines of
// concurrent threads never interleave.

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace kestro {

void agent_log_line(std::string_view text);

template <class... Args>
void agent_log(fmt::format_string<Args...> format, Args&&... args) {
  agent_log_line(fmt::format(format, std::forward<Args>(args)...));
}

// The entry format of every log file of the program: the Unix time in whole seconds (0
// before 1970), one blank, the text as it is, a line feed.
std::string log_file_entry(std::string_view text);

// Appends one entry to file, created (0600) when missing; the folder is not created.
// Every failure is ignored. One write call, so entries of concurrent writers, threads or
// processes, stay whole.
void append_log_entry(const std::filesystem::path& file, std::string_view text);

}  // namespace kestro
