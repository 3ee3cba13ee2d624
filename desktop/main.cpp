// The one program; its first argument chooses the role.

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "agent/host_agent.hpp"
#include "agent/host_log.hpp"
#include "kestro_version.hpp"
#ifdef KESTRO_HAVE_ENGINE
#include "agent/host_engine.hpp"
#endif

namespace {

int usage() {
  std::fputs(
      "usage: kestro [--host [DATA_DIR]]\n"
      "  --host [DATA_DIR]   run the host agent (the engine) for this X session\n"
      "  (no arguments)      run the desktop application\n",
      stdout);
  return 0;
}

int host_role(int argc, char** argv) {
  // The data folder travels on as KESTRO_DATA_DIR, empty when not given.
  ::setenv("KESTRO_DATA_DIR", argc > 2 ? argv[2] : "", 1);
  kestro::HostOptions options = kestro::host_options_from_environment();
  const std::filesystem::path data_dir = options.data_dir;
  kestro::host_log(data_dir, fmt::format("host v{} started in session {}", kestro::kVersion, options.session.id));
#ifdef KESTRO_HAVE_ENGINE
  kestro::Result<void> result = kestro::run_host(
      std::move(options), [](kestro::asio::any_io_executor ex) { return kestro::engine_starter(std::move(ex)); });
#else
  kestro::Result<void> result = kestro::fail("this build has no engine");
#endif
  if (!result) kestro::host_log(data_dir, "host stopped: " + result.error().to_string());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view role = argc > 1 ? argv[1] : "";
  if (role == "--host") return host_role(argc, argv);
  return usage();
}
