#pragma once
// The server's operational log: one line per event on standard error, with a UTC time
// stamp. Never given a password, key or token.

#include <fmt/format.h>

#include <string_view>

namespace kestro::server {

void server_log_line(std::string_view text);

template <class... Args>
void server_log(fmt::format_string<Args...> format, Args&&... args) {
  server_log_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kestro::server
