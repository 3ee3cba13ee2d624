/*
 * Asks the X server for its RandR monitors and hands them out as a list, as JSON, or as one
 * monitor or its rectangle. Each path ends in enumerate_monitors; callers without a Display go
 * through the shared connection, whose handle stays alive until the query is done. Errors travel
 * up with context, except in list_monitors, which turns them into an empty array.
 */
#include "capture/monitors.hpp"

#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>

#include "x11/display.hpp"

namespace kestro::capture {

Result<std::vector<Monitor>> enumerate_monitors(Display* display) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // XRRGetMonitors needs RandR 1.5, so the version is checked before it is called: 1.4 is refused,
  // 1.5 and 2.0 pass.
  if (!XRRQueryExtension(display, &event_base, &error_base) || !XRRQueryVersion(display, &major, &minor) || major < 1 ||
      (major == 1 && minor < 5)) {
    return fail("the X server has no RandR 1.5 monitors");
  }
  int count = 0;
  XRRMonitorInfo* info = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  // A null result with a count of zero means there are no monitors, which gives an empty list and
  // not an error.
  if (!info && count != 0) return fail("XRRGetMonitors failed");
  std::vector<Monitor> monitors;
  monitors.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
  for (int i = 0; i < count; ++i) {
    Monitor m;
    // The index is just the position in this reply, so it may mean another monitor once the layout
    // changes.
    m.index = static_cast<std::uint64_t>(i);
    if (info[i].name != None) {
      if (char* name = XGetAtomName(display, info[i].name)) {
        m.name = name;
        XFree(name);
      }
    }
    if (m.name.empty()) m.name = fmt::format("Unknown Monitor {}", i);
    // Xlib's sizes are signed; without the clamp a width of -1 would become 4294967295.
    m.rect = MonitorRect{info[i].x, info[i].y, static_cast<std::uint32_t>(info[i].width < 0 ? 0 : info[i].width),
                         static_cast<std::uint32_t>(info[i].height < 0 ? 0 : info[i].height)};
    m.primary = info[i].primary != 0;
    monitors.push_back(std::move(m));
  }
  if (info) XRRFreeMonitors(info);
  return monitors;
}

nlohmann::json list_monitors() {
  nlohmann::json list = nlohmann::json::array();
  auto display = x11::lock_shared_input_display();
  if (!display) return list;
  auto monitors = enumerate_monitors(display->get());
  if (!monitors) return list;
  for (const Monitor& m : *monitors) {
    // nlohmann's object keeps keys sorted: height, index, name, primary, width.
    list.push_back({{"height", m.rect.height},
                    {"index", m.index},
                    {"name", m.name},
                    {"primary", m.primary},
                    {"width", m.rect.width}});
  }
  return list;
}

Result<Monitor> find_monitor(Display* display, std::uint64_t index) {
  auto monitors = enumerate_monitors(display);
  if (!monitors) return fail(std::move(monitors.error()).context("listing monitors"));
  if (index >= monitors->size())
    return fail(fmt::format("monitor {} not found ({} available)", index, monitors->size()));
  return std::move((*monitors)[index]);
}

Result<Monitor> find_monitor(std::uint64_t index) {
  auto display = x11::lock_shared_input_display();
  if (!display) return fail(std::move(display.error()).context("listing monitors"));
  return find_monitor(display->get(), index);
}

Result<MonitorRect> monitor_rect(std::uint64_t index) {
  auto monitor = find_monitor(index);
  if (!monitor) return fail(std::move(monitor.error()));
  return monitor->rect;
}

}  // namespace kestro::capture
