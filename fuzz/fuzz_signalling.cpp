// The signalling readers of each direction: what one accepts, written by the writer, reads
// back as the same message, and writing that again gives the same text; a refusal of the
// server's reader under its nesting limit is one of the kinds it names.

#include "fuzz_check.hpp"
#include "signalling/signalling.hpp"

namespace {

using namespace kestro::signalling;

template <class V>
void check_round_trip(const ReadOutcome<V>& read, ReadOutcome<V> (*read_again)(std::string_view)) {
  if (!read) return;
  const std::string written = to_text(*read);
  FUZZ_CHECK(to_value(*read).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) == written);
  auto again = read_again(written);
  if (!again) std::fprintf(stderr, "written: %s\n", written.c_str());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *read);
  FUZZ_CHECK(type_of(*again) == type_of(*read));
  FUZZ_CHECK(to_text(*again) == written);
}

ReadOutcome<ToServer> server_reads(std::string_view text) { return read_to_server(text, 3); }
ReadOutcome<ToHost> host_reads(std::string_view text) { return read_to_host(text); }
ReadOutcome<ToViewer> viewer_reads(std::string_view text) { return read_to_viewer(text); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const auto text = fuzz_text(data, size);
  const auto server = server_reads(text);
  if (!server) {
    const auto kind = server.error().kind;
    FUZZ_CHECK(kind == ReadFailure::Kind::NotJson || kind == ReadFailure::Kind::TooDeep ||
               kind == ReadFailure::Kind::NotAnObject || kind == ReadFailure::Kind::UnknownType);
    FUZZ_CHECK(kind == ReadFailure::Kind::UnknownType || server.error().type.empty());
  }
  check_round_trip(server, server_reads);
  check_round_trip(host_reads(text), host_reads);
  check_round_trip(viewer_reads(text), viewer_reads);
  return 0;
}
