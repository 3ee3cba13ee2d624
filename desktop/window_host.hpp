#pragma once
// The commands' window operations carried out by the Qt shell, on its GUI thread only.

#include "desktop/commands/sessions.hpp"
#include "shell/shell.hpp"

namespace kestro::desktop {

// Applies on_window_event's rule to the shell's window events, refusing the close requests it
// refuses.
void follow_window_events(shell::Shell& shell, bool support_edition, std::shared_ptr<Shell> app,
                          std::shared_ptr<WindowHost> windows);

class QtWindowHost final : public WindowHost {
 public:
  explicit QtWindowHost(shell::Shell& shell) : shell_(shell) {}

  void post(std::function<void()> job) override;
  bool exists(std::string_view label) override;
  std::vector<std::string> labels() override;
  Result<void> create(const WindowSpec& spec) override;
  void bring_to_front(std::string_view label) override;
  Result<void> hide(std::string_view label) override;
  Result<std::optional<MonitorInfo>> primary_monitor(std::string_view label) override;
  Result<void> set_position(std::string_view label, std::int32_t x, std::int32_t y) override;
  Result<void> set_size(std::string_view label, std::uint32_t width, std::uint32_t height) override;
  Result<void> set_click_through(std::string_view label) override;
  Result<void> show(std::string_view label) override;
  Result<void> destroy(std::string_view label) override;

 private:
  void on_window_thread() const;
  shell::Shell& shell_;
};

}  // namespace kestro::desktop
