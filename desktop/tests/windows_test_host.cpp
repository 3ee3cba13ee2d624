// The real shell with the real command dispatcher, the session and session-bar bodies and
// the window-event rule, as the program wires them, but without an engine: the test
// stands in for the engine-event pump with its own command test_session {running}, which
// sets the state's in_session and opens or closes the session bar as the pump does.
// KESTRO_SUPPORT_EDITION=1 runs the window rule of the support edition.

#include <QApplication>
#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/data_dir.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/commands/json_text.hpp"
#include "desktop/commands/sessions.hpp"
#include "desktop/state/settings.hpp"
#include "desktop/window_host.hpp"
#include "shell/app_context.hpp"
#include "shell/scene_renderer.hpp"
#include "shell/shell.hpp"
#include "shell/shell_window.hpp"

using namespace kestro;
using namespace kestro::desktop;

namespace {

class TestApp final : public desktop::Shell {
 public:
  explicit TestApp(shell::Shell& shell) : shell_(shell) {}
  void emit(std::string_view event, std::string payload_json, std::optional<std::string> to_window) override {
    auto payload = nlohmann::json::parse(payload_json, nullptr, false);
    if (to_window)
      shell_.emit_event_to(*to_window, std::string(event), payload);
    else
      shell_.emit_event(std::string(event), payload);
  }
  Result<void> write_clipboard_text(std::string_view) override { return {}; }
  void pick_file(std::function<void(std::optional<std::filesystem::path>)> chosen) override { chosen(std::nullopt); }
  void show_main_window() override {}
  void exit(int code) override { shell_.exit(code); }
  void restart() override {}
  void show_notification(std::string_view, std::string_view) override {}
  Result<void> set_autostart(bool) override { return {}; }

 private:
  shell::Shell& shell_;
};

}  // namespace

int main(int argc, char** argv) {
  shell::register_kestro_scheme();
  QApplication app(argc, argv);
  shell::choose_scene_renderer();  // as the program does
  asio::thread_pool runtime(4);
  shell::Shell shell(shell::build_context(shell::embedded_page_assets()), (data_dir() / "webview").string());
  auto windows = std::make_shared<QtWindowHost>(shell);
  auto test_app = std::make_shared<TestApp>(shell);
  const bool support = std::getenv("KESTRO_SUPPORT_EDITION") != nullptr;
  follow_window_events(shell, support, test_app, windows);

  const Settings settings = load_settings();
  std::array<TrayItem, 5> items;
  auto state = std::make_shared<AppState>(EngineRoute::local(EngineHandle{}), items, nullptr, nullptr,
                                          initial_ui_state(settings, UiStateStart{}), settings);
  CommandBodies bodies;
  add_state_bodies(bodies);
  add_session_bodies(bodies, windows);
  Dispatcher dispatcher(CommandContext{state, std::make_shared<PendingSessions>(), test_app, default_password_store(),
                                       runtime.get_executor()},
                        std::move(bodies));

  shell.set_command_handler([&](shell::CommandCall call) {
    if (call.name == "test_session") {
      const bool running = call.args.value("running", false);
      asio::post(runtime, [&, running, reply = call.reply] {
        bool host_bar = false;
        {
          auto ui = state->ui.lock();
          ui->in_session = running;
        }
        {
          auto s = state->settings.lock();
          host_bar = s->host_bar;
        }
        // As the engine event pump does: the window work is handed to the GUI thread.
        windows->post([windows, running, host_bar, reply] {
          if (!running)
            close_session_bar(*windows);
          else if (host_bar)
            open_session_bar(*windows);
          reply.ok(nullptr);
        });
      });
      return true;
    }
    CommandCall command;
    command.name = call.name;
    command.window_label = call.window;
    command.payload = strict_value_from_json(call.args);
    command.answer = [reply = call.reply](Reply answer) {
      if (auto* json = std::get_if<ReplyJson>(&answer))
        reply.ok_json_text(std::move(json->text));
      else if (auto* error = std::get_if<ReplyError>(&answer))
        reply.error(std::move(error->text));
    };
    return dispatcher.invoke_handler(std::move(command));
  });
  shell.create_start_windows();
  const int code = app.exec();
  runtime.stop();
  runtime.join();
  return code;
}
