#include "x11/input_desktop.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "x11/display.hpp"

namespace kestro::x11 {
namespace {

std::mutex g_mutex;
bool g_set = false;
std::string g_display;

// The thread's attachment: the display's name and a connection that proves it could be
// reached. The connection is closed when replaced and when the thread ends.
struct ThreadDesktop {
  std::string name;
  DisplayPtr handle;
};

thread_local ThreadDesktop t_desktop;

}  // namespace

void set_input_display(std::string name) {
  std::lock_guard lock(g_mutex);
  g_display = std::move(name);
  g_set = true;
}

std::string input_display() {
  std::lock_guard lock(g_mutex);
  if (!g_set) {
    const char* env = std::getenv("DISPLAY");
    g_display = env ? env : "";
    g_set = true;
  }
  return g_display;
}

bool follow_input_desktop() {
  std::string name = input_display();
  // Names are compared before anything is opened: the check runs every 250 ms.
  if (t_desktop.handle && name == t_desktop.name) return false;
  auto handle = open_display(name);
  if (!handle) return false;  // stay where we were
  t_desktop.handle = std::move(*handle);
  t_desktop.name = std::move(name);
  return true;
}

std::string current_desktop_name() { return t_desktop.name; }

}  // namespace kestro::x11
