#pragma once
// The webview shell: one Qt WebEngine window per label, the embedded pages served on
// kestro://app/, the page API injected into every page, the command bridge (a promise per
// call), the event bus by window label, the window API and the clipboard and dialog
// services, every service call checked against the permission authority first.

#include <QObject>
#include <QPointer>
#include <QThread>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/app_context.hpp"

class QWebEngineProfile;
class QSystemTrayIcon;

namespace kestro::shell {

class ShellWindow;
class Shell;

// The one answer of a call. Copies share it; any thread may answer, the first answer wins.
class Reply {
 public:
  Reply() = default;
  void ok(nlohmann::json value) const;        // a JSON reply (null for "nothing")
  void ok_json_text(std::string json) const;  // the same, already written as JSON text
  void bytes(std::string raw) const;          // raw bytes: the page gets an ArrayBuffer
  void error(std::string text) const;         // rejects the page's promise with the text
  bool answered() const;

 private:
  friend class Shell;
  struct State;
  explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void send(bool ok, std::string body, bool binary) const;
  std::shared_ptr<State> state_;
};

// A page's call of one of the program's own commands.
struct CommandCall {
  std::string name;
  std::string window;   // the calling window's label
  nlohmann::json args;  // the named arguments (an object), when not raw
  // The raw body of a command that takes bytes, still in base64 as the page's bridge
  // carries it: whoever uses the bytes decodes them, off the GUI thread.
  std::optional<std::string> raw_base64;
  std::map<std::string, std::string> headers;
  Reply reply;
};

// Returns false for a name it does not know (the shell then answers "Command {} not found").
using CommandHandler = std::function<bool(CommandCall)>;

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Moved, Resized };
struct WindowEvent {
  WindowEventKind kind;
  std::string label;
  // CloseRequested only: set to true to keep the window open.
  bool* prevent_close = nullptr;
};
using WindowEventHandler = std::function<void(Shell&, WindowEvent&)>;

// Must run before the QApplication exists.
void register_kestro_scheme();

// The URL of an embedded asset ("app.html" -> kestro://app/app.html).
QString asset_url(std::string_view page);

class Shell : public QObject {
  Q_OBJECT

 public:
  // The QApplication must exist. The profile keeps its storage under storage_dir.
  Shell(AppContext context, const std::string& storage_dir);
  ~Shell() override;

  static Shell* instance();

  void set_command_handler(CommandHandler handler) { command_handler_ = std::move(handler); }
  void set_window_event_handler(WindowEventHandler handler) { window_event_handler_ = std::move(handler); }

  // Creates the windows of the context that are created at start.
  void create_start_windows();

  // ---- Windows (main thread) ----
  // Makes a window from a definition; fails when the label is taken.
  Result<ShellWindow*> create_window(const WindowDefinition& definition);
  ShellWindow* window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  void close_window(std::string_view label);
  // A compositing manager runs on the display, so transparent windows are see-through.
  bool compositing() const;

  // ---- Any thread ----
  // Runs f on the main thread (at once when called there).
  void run_on_main(std::function<void()> f);
  // Runs f on the main thread and waits for its result. Once the event loop is ending
  // nothing runs there any more: the wait then ends with a default result.
  template <class F>
  auto call_on_main(F f) -> decltype(f());
  // The page event to every window that listens for it.
  void emit_event(const std::string& event, const nlohmann::json& payload);
  // The page event to the window labelled target only.
  void emit_event_to(const std::string& target, const std::string& event, const nlohmann::json& payload);

  // Ends the event loop with code.
  void exit(int code);
  // Starts this program again with the same arguments, then ends this process.
  void restart();

  const AppContext& context() const { return context_; }
  QWebEngineProfile* profile() const { return profile_; }

  // ---- Used by the windows ----
  void handle_call(ShellWindow& window, int id, const QString& kind, const QString& name, const QString& args,
                   const QString& raw, bool binary, const QString& headers);
  void window_event(WindowEvent& event);
  void forget_window(const std::string& label);

 private:
  void deliver_event(const std::string& source, const std::optional<std::string>& target, const std::string& event,
                     const std::string& payload);
  void handle_service(ShellWindow& window, const std::string& service, const std::string& operation,
                      const nlohmann::json& args, Reply reply);
  void window_service(ShellWindow& window, const std::string& operation, const nlohmann::json& args, Reply reply);
  void dialog_service(ShellWindow& window, const std::string& operation, const nlohmann::json& args, Reply reply);
  Reply make_reply(ShellWindow& window, int id);

  AppContext context_;
  std::atomic<bool> quitting_{false};
  QWebEngineProfile* profile_ = nullptr;
  std::map<std::string, QPointer<ShellWindow>, std::less<>> windows_;
  CommandHandler command_handler_;
  WindowEventHandler window_event_handler_;
};

template <class F>
auto Shell::call_on_main(F f) -> decltype(f()) {
  using R = decltype(f());
  if (QThread::currentThread() == thread()) return f();
  auto done = std::make_shared<std::promise<R>>();
  auto result = done->get_future();
  run_on_main([done, &f] {
    if constexpr (std::is_void_v<R>) {
      f();
      done->set_value();
    } else {
      done->set_value(f());
    }
  });
  while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (quitting_) {
      if constexpr (std::is_void_v<R>)
        return;
      else
        return R{};
    }
  }
  return result.get();
}

}  // namespace kestro::shell
