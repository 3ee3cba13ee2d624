/*
 * Appends host log lines to "host.log" inside the given data folder.
 */
#include "agent/host_log.hpp"

#include "common/log.hpp"

namespace kestro {

void host_log(const std::filesystem::path& data_dir, std::string_view text) {
  append_log_entry(data_dir / "host.log", text);
}

}  // namespace kestro
