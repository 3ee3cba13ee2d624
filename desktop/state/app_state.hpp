#pragma once
// AppState: the desktop's one managed application state, shared by the shell's main
// thread (synchronous commands, tray) and the runtime's workers (event pump, update
// checks, asynchronous commands).
//
// Lock order: settings, then ui, then language. Code holding more than one takes them
// in this order; taking an earlier one while holding a later one is a bug and panics.
// No code holding the UI-state lock waits for the shell's main thread.

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "desktop/state/engine_route.hpp"
#include "desktop/state/settings.hpp"
#include "desktop/state/ui_state.hpp"

namespace kestro::desktop {

// ---- Ordered locks ----

enum class LockRank : unsigned { Settings = 0, Ui = 1, Language = 2 };

namespace detail {
// Called before a lock of this rank is taken; panics when this thread already holds
// the same rank or a later one.
void enter_lock_rank(LockRank rank);
void leave_lock_rank(LockRank rank);
}  // namespace detail

// A value behind a mutex of a fixed rank in the lock order.
template <class T, LockRank Rank>
class Locked {
 public:
  class Guard {
   public:
    explicit Guard(Locked& owner) : lock_((detail::enter_lock_rank(Rank), owner.mutex_)), value_(&owner.value_) {}
    ~Guard() { detail::leave_lock_rank(Rank); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  Guard lock() { return Guard(*this); }
  // A copy taken under the lock and released at once.
  T copy() { return *lock(); }

 private:
  std::mutex mutex_;
  T value_{};
};

// ---- Tray items ----

// A menu item whose label follows the language. The shell implements it; setting a
// label can fail, and callers ignore that.
class TrayTextItem {
 public:
  virtual ~TrayTextItem() = default;
  virtual Result<void> set_text(std::string_view text) = 0;
};

class TrayCheckItem : public TrayTextItem {
 public:
  virtual Result<void> set_checked(bool checked) = 0;
};

struct TrayItem {
  std::string id;             // show, copy_id, connect, about, quit
  std::string english_label;  // the key of its localized label
  std::shared_ptr<TrayTextItem> item;
};

// The ids and English labels of the five relabelled tray items, in menu order.
struct TrayItemLabel {
  std::string_view id;
  std::string_view english_label;
};
inline constexpr std::array<TrayItemLabel, 5> kTrayItemLabels{{
    {"show", "Open Kestro"},
    {"copy_id", "Copy device ID"},
    {"connect", "Connect to a device…"},
    {"about", "About Kestro"},
    {"quit", "Quit Kestro"},
}};

// ---- The state ----

struct AppState {
  AppState(EngineRoute route, std::array<TrayItem, 5> tray_items, std::shared_ptr<TrayCheckItem> accept_item,
           std::shared_ptr<TrayCheckItem> autostart_item, UiState ui, Settings settings)
      : route(std::move(route)),
        tray_items(std::move(tray_items)),
        accept_item(std::move(accept_item)),
        autostart_item(std::move(autostart_item)),
        ui(std::move(ui)),
        settings(std::move(settings)),
        language(std::string("en")) {}

  // Never replaced after set-up, so read without a lock.
  const EngineRoute route;
  const std::array<TrayItem, 5> tray_items;
  const std::shared_ptr<TrayCheckItem> accept_item;
  const std::shared_ptr<TrayCheckItem> autostart_item;
  // The tray's "Check for updates (v…)" item; set once at set-up, before any command runs.
  std::shared_ptr<TrayCheckItem> update_item;

  Locked<UiState, LockRank::Ui> ui;
  Locked<Settings, LockRank::Settings> settings;
  // The effective language of the native texts: "en" at start whatever the settings say.
  Locked<std::string, LockRank::Language> language;
};

}  // namespace kestro::desktop
