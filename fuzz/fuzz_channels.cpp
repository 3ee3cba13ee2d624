// The data channels' readers of each channel and direction: what one accepts, written by
// the writer, reads back as the same message, and writing that again gives the same
// text; a refusal is one of the kinds it names, and only an unknown type carries a type.

#include "channels/channels.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace kestro::channels;

template <class V>
void check(const ReadOutcome<V>& read, ReadOutcome<V> (*read_again)(std::string_view)) {
  if (!read) {
    const auto kind = read.error().kind;
    FUZZ_CHECK(kind == ReadFailure::Kind::NotJson || kind == ReadFailure::Kind::NotAnObject ||
               kind == ReadFailure::Kind::UnknownType);
    FUZZ_CHECK(kind == ReadFailure::Kind::UnknownType || read.error().type.empty());
    return;
  }
  const std::string written = to_text(*read);
  FUZZ_CHECK(to_value(*read).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) == written);
  auto again = read_again(written);
  if (!again) std::fprintf(stderr, "written: %s\n", written.c_str());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *read);
  FUZZ_CHECK(type_of(*again) == type_of(*read));
  FUZZ_CHECK(to_text(*again) == written);
}

ReadOutcome<ControlToHost> control_host_reads(std::string_view text) { return read_control_to_host(text); }
ReadOutcome<ControlToViewer> control_viewer_reads(std::string_view text) { return read_control_to_viewer(text); }
ReadOutcome<FilesToHost> files_host_reads(std::string_view text) { return read_files_to_host(text); }
ReadOutcome<FilesToViewer> files_viewer_reads(std::string_view text) { return read_files_to_viewer(text); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const auto text = fuzz_text(data, size);
  const auto control = control_host_reads(text);
  check(control, control_host_reads);
  // The reader of a parsed document agrees with the reader of its text.
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_discarded()) FUZZ_CHECK(read_control_to_host_document(document) == control);
  check(control_viewer_reads(text), control_viewer_reads);
  check(files_host_reads(text), files_host_reads);
  check(files_viewer_reads(text), files_viewer_reads);
  return 0;
}
