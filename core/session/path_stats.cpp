#include "session/path_stats.hpp"

#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cmath>
#include <limits>

#include "common/log.hpp"

namespace kestro {

std::string candidate_key(const std::string& id) {
  auto underscore = id.find('_');
  return underscore == std::string::npos ? id : id.substr(underscore + 1);
}

CandidateIndex build_candidate_index(const std::vector<CandidateEntry>& candidates) {
  CandidateIndex index;
  for (const auto& entry : candidates) index[candidate_key(entry.id)] = entry;
  return index;
}

std::string format_candidate(const CandidateIndex& index, const std::string& id) {
  auto it = index.find(id);
  // The pair names its candidates by their full identifiers; the index is keyed without
  // the prefix, so try both.
  if (it == index.end()) it = index.find(candidate_key(id));
  if (it == index.end()) return "?";
  const auto& c = it->second;
  return fmt::format("{} {}:{}/{}", c.type_name, c.address.value_or(""), c.port, c.protocol);
}

std::string path_text(const std::string& local, const std::string& remote) {
  bool relay = local.starts_with("Relay") || remote.starts_with("Relay");
  return fmt::format("{} | local {} | remote {}", relay ? "RELAY" : "DIRECT", local, remote);
}

std::uint32_t rtt_ms_from_seconds(double seconds) {
  double ms = std::round(seconds * 1000.0);  // halves away from zero
  if (!(ms > 0)) return 0;
  if (ms >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(ms);
}

std::optional<PathCycle> evaluate_path_report(const PathReport& report, std::string& last_path) {
  if (report.nominated_pairs.empty()) return std::nullopt;
  const CandidatePair& pair = report.nominated_pairs.back();
  CandidateIndex index = build_candidate_index(report.candidates);
  std::string path =
      path_text(format_candidate(index, pair.local_candidate_id), format_candidate(index, pair.remote_candidate_id));
  PathCycle cycle;
  if (path != last_path) {
    cycle.path_line = "path: " + path;
    last_path = path;
  }
  double sent_mb = static_cast<double>(pair.bytes_sent) / 1'000'000.0;
  cycle.figures_line = fmt::format("rtt {:.0f} ms | sent {:.1f} MB", pair.rtt_seconds * 1000.0, sent_mb);
  cycle.stats = session_event::Stats{rtt_ms_from_seconds(pair.rtt_seconds), static_cast<float>(sent_mb)};
  return cycle;
}

awaitable<void> path_stats_task(PathReportSource report, std::shared_ptr<StopFlag> stop_flag,
                                SessionEventSender session_events, std::string sid, std::chrono::nanoseconds period) {
  auto ex = co_await asio::this_coro::executor;
  std::string last_path;
  while (!stop_flag->load()) {
    asio::steady_timer timer(ex, period);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    PathReport r = co_await report();
    auto cycle = evaluate_path_report(r, last_path);
    if (!cycle) continue;
    if (cycle->path_line) agent_log("{}", *cycle->path_line);
    agent_log("{}", cycle->figures_line);
    session_events.send(SessionEvent{sid, cycle->stats});
  }
}

}  // namespace kestro
