// The agent's link to the desktop and its host.json: a link line or host.json that
// reads, written back, reads as the same; the line splitter gives the same lines however
// the bytes arrive, each within the limit, as splitting the whole text at "\n" does.

#include <vector>

#include "agent/host_config.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace kestro;

constexpr std::size_t kMaxLine = 64;

struct Split {
  std::vector<std::string> lines;
  bool too_long = false;
  bool operator==(const Split&) const = default;
};

// Feeds text in pieces of the given sizes (cycled), taking lines as they complete.
Split split(std::string_view text, const std::vector<std::size_t>& pieces) {
  LineSplitter splitter(kMaxLine);
  Split out;
  std::size_t at = 0, piece = 0;
  while (at < text.size() && !out.too_long) {
    const std::size_t n = std::min(pieces[piece++ % pieces.size()], text.size() - at);
    splitter.feed(text.substr(at, n));
    at += n;
    std::string line;
    for (;;) {
      const auto status = splitter.next(line);
      if (status == LineSplitter::Status::NeedMore) break;
      if (status == LineSplitter::Status::TooLong) {
        out.too_long = true;
        break;
      }
      out.lines.push_back(line);
    }
  }
  if (!out.too_long) {
    if (auto last = splitter.finish()) out.lines.push_back(*last);
  }
  return out;
}

void check_splitter(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  const Split whole = split(text, {text.size() + 1});
  std::vector<std::size_t> pieces;
  for (std::size_t i = 0; i < std::min<std::size_t>(size, 8); ++i) pieces.push_back(data[i] % 17 + 1);
  if (pieces.empty()) pieces.push_back(1);
  const Split chunked = split(text, pieces);
  for (const auto& line : chunked.lines) {
    FUZZ_CHECK(line.size() <= kMaxLine);
    FUZZ_CHECK(line.find('\n') == std::string::npos);
  }
  if (!whole.too_long && !chunked.too_long) FUZZ_CHECK(chunked == whole);
  // The reference: split at "\n", one "\r" before it dropped.
  if (!whole.too_long) {
    std::vector<std::string> reference;
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) break;
      std::string line(text.substr(start, end - start));
      if (line.ends_with('\r')) line.pop_back();
      reference.push_back(line);
      start = end + 1;
    }
    const std::size_t full_lines = reference.size();
    FUZZ_CHECK(whole.lines.size() >= full_lines);
    FUZZ_CHECK(std::vector<std::string>(whole.lines.begin(), whole.lines.begin() + full_lines) == reference);
  }
}

void check_host_config(std::string_view text) {
  auto config = host_config_from_json(text);
  if (!config) return;
  const std::string written = host_config_to_json_pretty(*config);
  auto again = host_config_from_json(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *config);
  FUZZ_CHECK(host_config_to_json_pretty(*again) == written);
  auto line = link_message_to_json(LinkMessage{link_message::Config{*config}});
  FUZZ_CHECK(line.has_value());
  auto back = link_message_from_json(*line);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == LinkMessage{link_message::Config{*config}});
}

void check_link_line(std::string_view text) {
  auto message = link_message_from_json(text);
  if (!message) return;
  auto line = link_message_to_json(*message);
  if (!line) return;  // a send_file path that is not UTF-8
  FUZZ_CHECK(line->find('\n') == std::string::npos);
  auto again = link_message_from_json(*line);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *message);
  FUZZ_CHECK(link_message_to_json(*again) == *line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  check_splitter(data, size);
  check_host_config(text);
  check_link_line(text);
  return 0;
}
