#pragma once
// One-word requests to the service's control socket ("cad", "update"): a root-only Unix
// socket that the service reads; the word goes out as one line and nothing comes back.

#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace kestro {

// Connects without blocking (a service that does not accept never stalls the caller),
// sends word and "\n", and closes. Fails when nobody listens there.
Result<void> send_control_request(const std::filesystem::path& socket_path, std::string_view word);

}  // namespace kestro
