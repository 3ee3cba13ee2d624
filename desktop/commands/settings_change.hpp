#pragma once
// The one way the command bodies change a stored setting: under the settings lock the
// value is stored and settings.json written; only when the write succeeds is the state
// object's mirror updated (the UI-state lock taken inside the settings lock), and then,
// still under the settings lock, whatever else must follow (the tray, the engine).
// A failed write leaves the new value in the in-memory record, for the next write.

#include "desktop/state/app_state.hpp"

namespace kestro::desktop {

template <class Store, class Mirror, class After>
Result<void> change_settings(AppState& state, Store store, Mirror mirror, After after) {
  auto settings = state.settings.lock();
  store(*settings);
  if (auto written = write_settings(*settings); !written) return written;
  {
    auto ui = state.ui.lock();
    mirror(*settings, *ui);
  }
  after(*settings);
  return {};
}

inline constexpr auto kNothingAfter = [](const Settings&) {};

}  // namespace kestro::desktop
