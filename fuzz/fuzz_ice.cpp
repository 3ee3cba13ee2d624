// ICE servers from the signalling server and candidates from the viewer. Servers keep
// only their string URLs; the agent's TURN URLs carry the credentials escaped so that
// they decode back; a candidate message the host writes reads back as the same
// candidate.

#include <cctype>
#include <climits>
#include <nlohmann/json.hpp>
#include <optional>

#include "fuzz_check.hpp"
#include "session/ice.hpp"

namespace {

// Undoes percent escaping strictly: only letters, digits and "-_.~" may stand bare, and anything
// else has to come as "%" and two hex digits, or the result is nullopt. "a%3Ab" gives "a:b", while
// a bare "a:b" is refused, so a credential that was left unescaped cannot pass for an escaped one.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '%') {
      const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                              c == '_' || c == '.' || c == '~';
      if (!unreserved) return std::nullopt;
      out += c;
      continue;
    }
    // Both digits must lie inside the text: "%41" has size 3 and passes at i = 0, "%4" has size 2
    // and is refused. The hex test also keeps std::stoi below from throwing.
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
      return std::nullopt;
    out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

void check_servers(const nlohmann::json& value) {
  const auto servers = kestro::parse_ice_servers(value);
  if (!value.is_array()) {
    FUZZ_CHECK(servers.empty());
    return;
  }
  // Entries may be dropped but not invented, so the list can only shrink.
  FUZZ_CHECK(servers.size() <= value.size());
  // Counted here so that the agent's list can be matched one for one and in the same order below;
  // the size check is what keeps agent.turn[next++] in range.
  std::size_t turn_urls = 0;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      if (url.starts_with("turn:") || url.starts_with("turns:")) ++turn_urls;
    }
  }
  const auto agent = kestro::ice_agent_servers(servers);
  if (agent.stun) FUZZ_CHECK(agent.stun->starts_with("stun://") || agent.stun->starts_with("stuns://"));
  FUZZ_CHECK(agent.turn.size() == turn_urls);
  std::size_t next = 0;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      if (!url.starts_with("turn:") && !url.starts_with("turns:")) continue;
      const std::string& turn = agent.turn[next++];
      const std::size_t start = turn.find("://") + 3;
      // The first ":" after the scheme ends the username and the first "@" after that ends the
      // credential. This split holds only because both parts are escaped: a username "a:b" must
      // arrive as "a%3Ab".
      const std::size_t colon = turn.find(':', start);
      const std::size_t at = turn.find('@', colon);
      FUZZ_CHECK(colon != std::string::npos && at != std::string::npos);
      FUZZ_CHECK(unescape(std::string_view(turn).substr(start, colon - start)) == server.username);
      FUZZ_CHECK(unescape(std::string_view(turn).substr(colon + 1, at - colon - 1)) == server.credential);
    }
  }
}

// Finds the text and the index on its own, by name in an object or at positions 0 and 2 of an
// array, and holds the reader's answer against them.
void check_candidate(const nlohmann::json& value) {
  const auto candidate = kestro::remote_candidate_from_json(value);
  const nlohmann::json* text = nullptr;
  const nlohmann::json* index = nullptr;
  if (value.is_object()) {
    if (value.contains("candidate")) text = &value["candidate"];
    if (value.contains("sdpMLineIndex")) index = &value["sdpMLineIndex"];
  } else if (value.is_array() && !value.empty()) {
    text = &value[0];
    if (value.size() > 2) index = &value[2];
  }
  // An empty string still counts as a candidate. Past this check a candidate implies that text is
  // set and is a string, which the dereference below relies on.
  FUZZ_CHECK(candidate.has_value() == (text && text->is_string()));
  if (!candidate) return;
  FUZZ_CHECK(candidate->candidate == text->get<std::string>());
  // An index the 32 bits cannot hold is no index at all: the first section.
  const bool usable_index = index && index->is_number_unsigned() && index->get<std::uint64_t>() <= UINT32_MAX;
  // 4294967295 is kept as it is; 4294967296, -1, 1.5 or a missing index all give 0.
  FUZZ_CHECK(candidate->mline_index == (usable_index ? index->get<unsigned>() : 0u));

  // What the host writes for a candidate of that text reads back as it.
  const auto message = kestro::ice_candidate_message("7", candidate->candidate);
  // Empty text is read as a candidate but never written as one, so no message may come of it.
  FUZZ_CHECK(message.has_value() == !candidate->candidate.empty());
  if (!message) return;
  const auto back = kestro::remote_candidate_from_json(nlohmann::json::parse((*message)["candidate"].dump()));
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->candidate.starts_with("candidate:"));
  // Compared by its ending, not for equality, because the writer may have put "candidate:" in
  // front of a text that lacked it.
  FUZZ_CHECK(back->candidate.ends_with(candidate->candidate));
  FUZZ_CHECK(back->mline_index == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const auto value = nlohmann::json::parse(fuzz_text(data, size), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  check_servers(value);
  // One input serves several readers: as a bare server list, as an object holding the list under
  // "iceServers", and as a candidate.
  if (value.is_object() && value.contains("iceServers")) check_servers(value["iceServers"]);
  check_candidate(value);
  return 0;
}
