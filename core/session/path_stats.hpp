#pragma once
// Every 5 s: which network path the session uses (logged when it changes), its
// round-trip time and the data sent (logged, and sent to the engine as stats).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "session_types/events.hpp"
#include "session_types/session_queues.hpp"

namespace kestro {

struct CandidateEntry {
  std::string id;
  std::string type_name;  // "Unspecified", "Host", "Srflx", "Prflx", "Relay"
  std::optional<std::string> address;
  std::uint16_t port = 0;
  std::string protocol;
};

struct CandidatePair {
  std::string local_candidate_id;
  std::string remote_candidate_id;
  double rtt_seconds = 0;
  std::uint64_t bytes_sent = 0;
};

// The parts of a statistics report this task reads, in the report's order.
struct PathReport {
  std::vector<CandidatePair> nominated_pairs;
  std::vector<CandidateEntry> candidates;
};

using CandidateIndex = std::map<std::string, CandidateEntry>;

// An identifier with everything up to and including its first "_" removed.
std::string candidate_key(const std::string& id);
CandidateIndex build_candidate_index(const std::vector<CandidateEntry>& candidates);
// "{type} {address}:{port}/{protocol}", or "?" for an unknown identifier.
std::string format_candidate(const CandidateIndex& index, const std::string& id);
// "DIRECT | local ... | remote ..." or "RELAY | ...".
std::string path_text(const std::string& local, const std::string& remote);
// Milliseconds, rounded half away from zero, limited to the u32 range (NaN gives 0).
std::uint32_t rtt_ms_from_seconds(double seconds);

// One cycle's outcome: the path line (when it changed), the figures line, the event.
struct PathCycle {
  std::optional<std::string> path_line;
  std::string figures_line;
  session_event::Stats stats;
};
// None when the report holds no nominated pair. Updates last_path.
std::optional<PathCycle> evaluate_path_report(const PathReport& report, std::string& last_path);

using PathReportSource = std::function<awaitable<PathReport>()>;

awaitable<void> path_stats_task(PathReportSource report, std::shared_ptr<StopFlag> stop_flag,
                                SessionEventSender session_events, std::string sid,
                                std::chrono::nanoseconds period = std::chrono::seconds(5));

}  // namespace kestro
