// The desktop's readers of what pages and files hand it: settings.json (what is written
// reads back the same, and writing again gives the same text), the "args" of a session
// command (what it accepts, written as an object, reads back the same), and sealed
// passwords (any bytes open to nothing or to a password; a sealed one opens again).

#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "desktop/commands/session_args.hpp"
#include "desktop/state/passwords.hpp"
#include "desktop/state/settings.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace kestro;

const std::filesystem::path& key_file() {
  static const std::filesystem::path file = [] {
    const std::filesystem::path scratch = fuzz_scratch_folder("kestro-fuzz-desktop");
    const auto path = scratch / "keys" / "password.key";
    FUZZ_CHECK(desktop::load_password_key(path, /*create=*/true).has_value());
    return path;
  }();
  return file;
}

void check_settings(std::string_view text) {
  auto settings = desktop::settings_from_json(text);
  if (!settings) return;
  const std::string written = desktop::settings_to_json(*settings);
  auto again = desktop::settings_from_json(written);
  if (!again) std::fprintf(stderr, "written: %s\nerror: %s\n", written.c_str(), again.error().message.c_str());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *settings);
  FUZZ_CHECK(desktop::settings_to_json(*again) == written);
}

void check_session_args(std::string_view text) {
  auto value = parse_strict(text);
  if (!value) return;
  auto args = desktop::session_args_from_value(*value);
  if (!args) return;
  const nlohmann::json object = {
      {"id", args->id},     {"password", args->password},   {"account", args->account},
      {"name", args->name}, {"view_only", args->view_only}, {"fullscreen", args->fullscreen}};
  auto again_value = parse_strict(object.dump());
  FUZZ_CHECK(again_value.has_value());
  auto again = desktop::session_args_from_value(*again_value);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *args);
}

void check_sealed(const unsigned char* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  (void)desktop::open_sealed_password(key_file(), bytes);
  const std::string plain(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 256));
  auto sealed = desktop::seal_password(key_file(), plain);
  FUZZ_CHECK(sealed.has_value());
  FUZZ_CHECK(desktop::open_sealed_password(key_file(), *sealed) == plain);
  if (!sealed->empty()) {
    auto changed = *sealed;
    changed[size % changed.size()] ^= 0x01;
    FUZZ_CHECK(!desktop::open_sealed_password(key_file(), changed).has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  check_settings(text);
  check_session_args(text);
  check_sealed(data, size);
  return 0;
}
