#pragma once
// Performs input steps on the X display through XTest.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "input/input_queue.hpp"

struct _XDisplay;

namespace kestro::input {

class XTestBackend final : public InputBackend {
 public:
  XTestBackend();
  ~XTestBackend() override;

  void begin_message() override;
  void perform(const InputStep& step) override;
  Result<void> perform_system(step::SystemAction action) override;
  void end_message() override;
  void idle() override;

 private:
  struct SpareKey {
    std::uint8_t keycode = 0;
    std::vector<unsigned long> original;               // keysyms to put back (NoSymbol for a free keycode)
    char32_t bound = 0;                                // 0 while unbound
    std::chrono::steady_clock::time_point last_tap{};  // when the server had the last tap, once synced
    bool tap_unsynced = false;                         // the last tap may still be in Xlib's buffer
  };

  bool connect(const std::string& name);
  void disconnect();
  void find_spare_keys();
  void key(std::uint8_t keycode, bool press);
  void type_character(char32_t code_point);
  std::chrono::milliseconds rebind_gap() const;
  void wait_for_rebind_gap(SpareKey& spare);
  void restore_keymap();

  // An X11-module connection (x11/display.hpp); its closer is out of line.
  struct DisplayCloser {
    void operator()(_XDisplay* display) const;
  };
  std::unique_ptr<_XDisplay, DisplayCloser> connection_;
  _XDisplay* display_ = nullptr;  // connection_.get()
  std::string display_name_;
  int min_keycode_ = 8;
  int max_keycode_ = 255;
  int keysyms_per_keycode_ = 1;
  std::vector<SpareKey> spares_;
  WheelAccumulator wheel_;
  WheelAccumulator horizontal_wheel_;
  std::chrono::steady_clock::time_point last_connect_attempt_{};
};

}  // namespace kestro::input
