// Runs the self-updater once against a feed: updater_probe FEED PUBKEY CA_FILE EXECUTABLE VERSION
// Prints one JSON line: {"offer": version or null, "installed": bool, "error": text or null}.

#include <cstdio>
#include <nlohmann/json.hpp>

#include "shell/updater.hpp"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fputs("usage: updater_probe FEED PUBKEY CA_FILE EXECUTABLE VERSION\n", stderr);
    return 2;
  }
  kestro::shell::UpdaterOptions options;
  options.endpoints = {argv[1]};
  options.pubkey = argv[2];
  options.ca_file = argv[3];
  options.executable = argv[4];
  options.current_version = argv[5];
  nlohmann::json out = {{"offer", nullptr}, {"installed", false}, {"error", nullptr}};
  auto finish = [&] {
    std::puts(out.dump().c_str());
    return 0;
  };
  auto updater = kestro::shell::Updater::prepare(options);
  if (!updater) return out["error"] = updater.error().to_string(), finish();
  auto offer = updater->check();
  if (!offer) return out["error"] = offer.error().to_string(), finish();
  if (!*offer) return finish();
  out["offer"] = (*offer)->version;
  if (auto allowed = updater->can_install(); !allowed) return out["error"] = allowed.error().to_string(), finish();
  auto installed = updater->download_and_install(**offer);
  if (!installed) return out["error"] = installed.error().to_string(), finish();
  out["installed"] = true;
  return finish();
}
