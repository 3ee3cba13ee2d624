// Throughput of the engine event writer and strict reader on a mix of the events that
// the host agent writes on its pipe and the desktop hands to its pages.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "messages/messages.hpp"

namespace kestro {
namespace {

// Covers different shapes: numbers, nested file events, an empty optional, an event with no
// fields, and a chat text whose quotes and line break must be escaped in JSON.
std::vector<EngineEvent> event_mix() {
  return {
      event::Stats{42, 12.5f},
      event::File{file_event::Progress{"holiday-photos.zip", 1048576, 52428800, true}},
      event::Log{"Session started with 123 456 789"},
      event::Chat{"Viewer", "Could you open the \"Downloads\" folder?\nThanks"},
      event::Online{"123456789", "abcd2345"},
      event::PermissionsChanged{{true, false, true}},
      event::Account{"someone@example.com", std::nullopt},
      event::Request{"s-1", "Alice (987 654 321)"},
      event::File{file_event::Sent{"report.pdf", 734003}},
      event::UpdateNow{},
  };
}

// Makes a new string on each iteration, so its allocation is part of the time. An item is one
// event, and the bytes are those of the JSON produced.
void BM_EngineEventToJson(benchmark::State& state) {
  const auto events = event_mix();
  std::size_t i = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = engine_event_to_json(events[i]);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
    // Wraps with a comparison rather than a division inside the timed loop. With ten events, the
    // eleventh iteration uses the first one again.
    if (++i == events.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EngineEventToJson);

// The host agent's way: one reused line buffer.
void BM_AppendEngineEventJson(benchmark::State& state) {
  const auto events = event_mix();
  std::size_t i = 0;
  std::string line;
  for (auto _ : state) {
    // The writer appends, so the old text must go first. Clearing normally keeps the capacity, and
    // the buffer stops growing once the longest event has been written.
    line.clear();
    append_engine_event_json(events[i], line);
    benchmark::DoNotOptimize(line.data());
    if (++i == events.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendEngineEventJson);

void BM_EngineEventFromJson(benchmark::State& state) {
  std::vector<std::string> texts;
  // The input is written before the timed loop, so only reading is measured.
  for (const auto& e : event_mix()) texts.push_back(engine_event_to_json(e));
  std::size_t i = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto event = engine_event_from_json(texts[i]);
    // Marks the run as an error, so that the speed of rejecting text does not pass for a reading
    // speed.
    if (!event) state.SkipWithError("event did not read back");
    bytes += texts[i].size();
    benchmark::DoNotOptimize(event);
    if (++i == texts.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EngineEventFromJson);

// Builds a value instead of text, so there is no byte count to report, only events.
void BM_EngineEventToValue(benchmark::State& state) {
  const auto events = event_mix();
  std::size_t i = 0;
  for (auto _ : state) {
    auto value = engine_event_to_value(events[i]);
    benchmark::DoNotOptimize(value);
    if (++i == events.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineEventToValue);

// One item is a write and a read of the same command, so the time is the sum of both directions.
void BM_EngineCommandRoundTrip(benchmark::State& state) {
  const std::vector<EngineCommand> commands = {
      command::Accept{"s-1", {true, true, false}}, command::SendChat{"hello"}, command::SetInputPaused{true},
      command::SendFile{"/home/user/Documents/report.pdf"}, command::EndSession{}};
  std::size_t i = 0;
  std::string text;
  for (auto _ : state) {
    text.clear();
    (void)engine_command_to_json(commands[i], text);
    auto back = engine_command_from_json(text);
    benchmark::DoNotOptimize(back);
    if (++i == commands.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineCommandRoundTrip);

}  // namespace
}  // namespace kestro

// Supplies main(), which runs the benchmarks registered above.
BENCHMARK_MAIN();
