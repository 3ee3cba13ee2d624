// Every message reader: what it accepts, written by its writer, reads back as the same
// message, and writing that again gives the same text.

#include <cmath>

#include "fuzz_check.hpp"
#include "messages/messages.hpp"

namespace {

using namespace kestro;

void check_event(std::string_view text) {
  auto event = engine_event_from_json(text);
  if (!event) return;
  const std::string written = engine_event_to_json(*event);
  auto again = engine_event_from_json(written);
  if (!again) std::fprintf(stderr, "written: %s\nerror: %s\n", written.c_str(), again.error().message.c_str());
  FUZZ_CHECK(again.has_value());
  // A float beyond its range reads as an infinity, which JSON cannot hold: the writer
  // puts the largest float instead, and from then on the text stays the same.
  const auto* stats = std::get_if<event::Stats>(&*event);
  if (!stats || std::isfinite(stats->sent_mb)) FUZZ_CHECK(*again == *event);
  FUZZ_CHECK(engine_event_to_json(*again) == written);
  // The document form reads back too (its floats are doubles, so not the same text).
  auto from_document = engine_event_from_json(engine_event_to_value(*event).dump());
  FUZZ_CHECK(from_document.has_value() && *from_document == *again);
  std::string appended = "x";
  append_engine_event_json(*event, appended);
  FUZZ_CHECK(appended == "x" + written);
}

void check_command(std::string_view text) {
  auto command = engine_command_from_json(text);
  if (!command) return;
  std::string written;
  if (!engine_command_to_json(*command, written)) return;  // a send_file path that is not UTF-8
  auto again = engine_command_from_json(written);
  if (!again) std::fprintf(stderr, "written: %s\nerror: %s\n", written.c_str(), again.error().message.c_str());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *command);
  std::string rewritten;
  FUZZ_CHECK(engine_command_to_json(*again, rewritten).has_value());
  FUZZ_CHECK(rewritten == written);
}

template <class T, class Read>
void check_written(const T& record, const std::string& written, Read read) {
  auto value = parse_strict(written);
  if (!value) std::fprintf(stderr, "written: %s\n", written.c_str());
  FUZZ_CHECK(value.has_value());
  auto again = read(*value);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == record);
}

void check_records(std::string_view text) {
  auto value = parse_strict(text);
  if (!value) return;
  if (auto file = file_event_from_value(*value)) {
    check_written(*file, file_event_to_json(*file), file_event_from_value);
    FUZZ_CHECK(file_event_to_value(*file) == nlohmann::json::parse(file_event_to_json(*file)));
  }
  if (auto perms = permissions_from_value(*value)) {
    check_written(*perms, permissions_to_json(*perms), permissions_from_value);
    check_written(*perms, permissions_to_json_pretty(*perms, 0), permissions_from_value);
    check_written(*perms, permissions_to_json_pretty(*perms, 2), permissions_from_value);
  }
  if (auto secret = unattended_secret_from_value(*value)) {
    check_written(*secret, unattended_secret_to_json(*secret), unattended_secret_from_value);
    check_written(*secret, unattended_secret_to_json_pretty(*secret, 1), unattended_secret_from_value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  check_event(text);
  check_command(text);
  check_records(text);
  return 0;
}
