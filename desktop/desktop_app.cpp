#include "desktop_app.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "agent/elevation.hpp"
#include "agent/link_client.hpp"
#include "agent/service_install.hpp"
#include "agent/session_wiring.hpp"
#include "desktop/commands/command_bodies.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/commands/file_workers.hpp"
#include "desktop/commands/json_text.hpp"
#include "desktop/commands/sessions.hpp"
#include "desktop/state/app_log.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/autostart.hpp"
#include "desktop/state/engine_mode.hpp"
#include "desktop/state/localized_text.hpp"
#include "desktop/state/one_instance.hpp"
#include "desktop/state/panic_hook.hpp"
#include "desktop/state/passwords.hpp"
#include "desktop/state/settings.hpp"
#include "desktop/state/update_checks.hpp"
#include "engine/engine.hpp"
#include "engine_events.hpp"
#include "entry.hpp"
#include "files/download_paths.hpp"
#include "shell/app_context.hpp"
#include "shell/scene_renderer.hpp"
#include "shell/shell.hpp"
#include "shell/shell_window.hpp"
#include "shell/tray.hpp"
#include "shell/updater.hpp"
#include "window_host.hpp"

namespace kestro::desktop {

namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// KESTRO_JOIN_AGENT=1: run no engine, join the host agent this user runs with its socket in
// KESTRO_PIPE_DIR (the main job of scripts/run.sh), so the computer keeps one ID.
bool joins_user_agent() {
  const char* join = std::getenv("KESTRO_JOIN_AGENT");
  return join && std::string_view(join) == "1";
}

inline constexpr std::string_view kNoAutostartWhenJoined =
    "Kestro runs from scripts/run.sh here, so it can't start at login.";

// ---- The application handle the commands use ----

class QtAppHandle final : public desktop::Shell {
 public:
  explicit QtAppHandle(shell::Shell& shell) : shell_(shell), autostart_(XdgAutostart::for_this_program()) {}

  void emit(std::string_view event, std::string payload_json, std::optional<std::string> to_window) override {
    auto payload = nlohmann::json::parse(payload_json, nullptr, false);
    if (payload.is_discarded()) payload = nullptr;
    if (to_window)
      shell_.emit_event_to(*to_window, std::string(event), payload);
    else
      shell_.emit_event(std::string(event), payload);
  }
  Result<void> write_clipboard_text(std::string_view text) override {
    // The clipboard is this program's once the X server gave it the selection: read back,
    // so a clipboard that took nothing is reported. Its callers (copy_text, the tray's
    // copy_id) run on the GUI thread, where call_on_main runs it at once.
    const bool taken = shell_.call_on_main([text = QString::fromStdString(std::string(text))] {
      QClipboard* clipboard = QGuiApplication::clipboard();
      clipboard->setText(text);
      return clipboard->ownsClipboard() && clipboard->text() == text;
    });
    if (!taken) return fail("Couldn't copy to the clipboard.");
    return {};
  }
  void pick_file(std::function<void(std::optional<std::filesystem::path>)> chosen) override {
    // The dialog's own event loop runs on the GUI thread; the asking task has returned.
    shell_.run_on_main([this, chosen = std::move(chosen)] {
      QWidget* parent = shell_.window("main");
      const QString path = QFileDialog::getOpenFileName(parent, QString(), QString(), QString(), nullptr,
                                                        QFileDialog::DontUseNativeDialog);
      if (path.isEmpty()) return chosen(std::nullopt);
      chosen(std::filesystem::path(path.toStdString()));
    });
  }
  void show_main_window() override {
    shell_.run_on_main([this] {
      if (auto* w = shell_.window("main")) {
        if (w->isMinimized())
          w->showNormal();
        else
          w->show();
        w->raise();
        w->activateWindow();
      }
    });
  }
  void exit(int code) override { shell_.exit(code); }
  void restart() override {
    // The new program must not hand over to this one while it ends.
    if (instance) instance->stop_answering();
    shell_.restart();
  }
  void show_notification(std::string_view title, std::string_view body) override {
    shell::show_desktop_notification(std::string(title), std::string(body));
  }
  Result<void> set_autostart(bool enabled) override {
    // The joined agent lives only as long as the script that runs it: a program started at
    // login would come up with an identity of its own.
    if (enabled && joins_user_agent()) return fail(std::string(kNoAutostartWhenJoined));
    return enabled ? autostart_.enable() : autostart_.disable();
  }
  bool autostart_enabled() const { return autostart_.is_enabled(); }
  FirstInstance* instance = nullptr;  // this program's claim on its data folder
  // A chat's notification, shown unless the main window has the focus. The focus is looked
  // at on the GUI thread, in order with what the caller posts there next.
  void notify_unless_main_focused(std::string title, std::string body) {
    shell_.run_on_main([this, title = std::move(title), body = std::move(body)] {
      auto* w = shell_.window("main");
      if (!(w && w->isActiveWindow())) shell::show_desktop_notification(title, body);
    });
  }

 private:
  shell::Shell& shell_;
  XdgAutostart autostart_;
};

// A tray menu entry as the state's relabelable item.
class QtTrayItem final : public TrayCheckItem {
 public:
  QtTrayItem(shell::Shell& shell, std::string id) : shell_(shell), id_(std::move(id)) {}
  void attach(shell::Tray* tray) { tray_ = tray; }
  // On the GUI thread (the commands and the tray that change the items run there) the
  // outcome is the tray's; a caller elsewhere has the change posted there and is not told.
  Result<void> set_text(std::string_view text) override {
    return on_gui_thread([this, text = std::string(text)]() -> Result<void> {
      if (!tray_) return fail("the tray is not built");
      return tray_->set_label(id_, text);
    });
  }
  Result<void> set_checked(bool checked) override {
    return on_gui_thread([this, checked]() -> Result<void> {
      if (!tray_) return fail("the tray is not built");
      return tray_->set_checked(id_, checked);
    });
  }

 private:
  Result<void> on_gui_thread(std::function<Result<void>()> change) {
    if (QThread::currentThread() == shell_.thread()) return change();
    shell_.run_on_main([change = std::move(change)] { (void)change(); });
    return {};
  }
  shell::Shell& shell_;
  std::string id_;
  shell::Tray* tray_ = nullptr;  // set on the GUI thread before any command runs
};

struct ContextJob {
  shell::PageAssetSet assets;
  std::optional<shell::AppContext> context;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->context = shell::build_context(std::move(job->assets));
  return nullptr;
}

// The whole program after set-up: what the tasks, the tray and the pump share.
struct Desktop {
  // First, so it is destroyed last: the engine's queues live on it.
  std::unique_ptr<asio::thread_pool> runtime;
  // The file commands' disk and D-Bus work (FileWorkers says who runs what); stopped with
  // the runtime, before the shell goes, since that work answers through it.
  std::unique_ptr<FileWorkers> files;
  shell::Shell* shell = nullptr;
  std::shared_ptr<QtAppHandle> app;
  std::shared_ptr<QtWindowHost> windows;
  std::shared_ptr<AppState> state;
  std::shared_ptr<PendingSessions> pending;
  std::optional<Dispatcher> dispatcher;
  shell::Tray* tray = nullptr;
  std::shared_ptr<UpdateChecks> updates;
};

// ---- Update checks ----

// The shell's self-updater as the checks use it.
class ShellUpdateSteps final : public UpdateSteps {
 public:
  explicit ShellUpdateSteps(shell::Updater updater) : updater_(std::move(updater)) {}
  Result<std::optional<std::string>> check() override {
    auto offer = updater_.check();
    if (!offer) return fail(std::move(offer.error()));
    offer_ = std::move(*offer);
    if (!offer_) return std::optional<std::string>();
    return std::optional<std::string>(offer_->version);
  }
  Result<void> can_install() override { return updater_.can_install(); }
  Result<void> install() override {
    if (!offer_) return fail("no update offered");
    return updater_.download_and_install(*offer_);
  }

 private:
  shell::Updater updater_;
  std::optional<shell::UpdateOffer> offer_;
};

Result<std::unique_ptr<UpdateSteps>> prepare_updater(Desktop& d) {
  shell::UpdaterOptions options;
  // Read at each check, so a changed server is followed.
  const Settings settings = d.state->settings.copy();
  for (const auto& path : d.shell->context().updater.endpoints) {
    if (std::string url = update_feed_url(settings, path); !url.empty()) options.endpoints.push_back(std::move(url));
  }
  options.allow_loopback_http = true;
  options.pubkey = d.shell->context().updater.pubkey;
  options.current_version = d.shell->context().version;
  std::error_code ec;
  options.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("the program's own file cannot be found");
  auto updater = shell::Updater::prepare(std::move(options));
  if (!updater) return fail(std::move(updater.error()));
  return std::make_unique<ShellUpdateSteps>(std::move(*updater));
}

awaitable<void> answer_update_check(std::shared_ptr<UpdateChecks> updates, std::function<void(Reply)> answer) {
  auto checked = co_await updates->check();
  if (!checked)
    answer(reply_error(checked.error().to_string()));
  else if (!*checked)
    answer(ReplyJson{"false"});
}

// The tray's check: its outcome shows in the status line only.
awaitable<void> run_update_check_once(std::shared_ptr<UpdateChecks> updates) { (void)co_await updates->check(); }

std::shared_ptr<UpdateChecks> make_update_checks(Desktop& d) {
  UpdateCheckOptions options;
  options.prepare = [&d] { return prepare_updater(d); };
  options.status_changed = [&d] { d.shell->emit_event("engine", {{"type", "update_status"}}); };
  options.restart = [&d] { d.app->restart(); };
  return std::make_shared<UpdateChecks>(d.state, std::move(options));
}

void spawn(Desktop& d, std::function<awaitable<void>()> task) {
  asio::co_spawn(d.runtime->get_executor(), std::move(task), asio::detached);
}

// ---- Engine events ----

awaitable<void> engine_event_pump(Desktop& d, std::shared_ptr<EngineEventChannel> events) {
  for (;;) {
    auto [ec, event] = co_await events->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::optional<PendingNotification> notification;
    {
      auto ui = d.state->ui.lock();
      notification = handle_engine_event(*ui, event);
    }
    if (notification) {
      const std::string language = d.state->language.copy();
      auto [title, body] = notification_texts(*notification, language);
      // A chat's depends on the focus, which the GUI thread answers: handed over there,
      // ahead of the "engine" event below.
      if (notification->chat)
        d.app->notify_unless_main_focused(std::move(title), std::move(body));
      else
        shell::show_desktop_notification(title, body);
    }
    d.shell->emit_event("engine", engine_event_to_value(event));
    if (std::holds_alternative<event::Request>(event)) {
      d.app->show_main_window();
    } else if (std::holds_alternative<event::UpdateNow>(event)) {
      (void)d.updates->request(d.runtime->get_executor());
    }
    if (std::holds_alternative<event::Offline>(event) || std::holds_alternative<event::SessionEnded>(event)) {
      post_close_session_bar(d.windows);
    } else if (std::holds_alternative<event::SessionStarted>(event)) {
      bool host_bar = false;
      {
        auto settings = d.state->settings.lock();
        host_bar = settings->host_bar;
      }
      if (host_bar) post_open_session_bar(d.windows);
    }
  }
}

// ---- Tray ----

void tray_menu_event(Desktop& d, const std::string& id) {
  if (id == "show") {
    d.app->show_main_window();
  } else if (id == "copy_id") {
    std::string device_id;
    {
      auto ui = d.state->ui.lock();
      device_id = ui->device_id;
    }
    (void)d.app->write_clipboard_text(device_id);
  } else if (id == "connect" || id == "about") {
    d.app->show_main_window();
    d.shell->emit_event("navigate", id);
  } else if (id == "accept" || id == "autostart") {
    // The item's check state after the click; the same operations as the pages' switches.
    const bool checked = d.tray->is_checked(id).value_or(false);
    const Result<void> changed =
        id == "accept" ? set_auto_accept(*d.state, checked) : set_autostart(*d.app, *d.state, checked);
    // The menu has already moved its check mark; a change that did not happen puts it back.
    if (!changed) (void)d.tray->set_checked(id, !checked);
    d.shell->emit_event("engine", {{"type", "settings"}});
  } else if (id == "update") {
    d.app->show_main_window();
    spawn(d, [updates = d.updates] { return run_update_check_once(updates); });
  } else if (id == "quit") {
    app_log("quit from tray menu");
    d.shell->exit(0);
  }
}

std::vector<shell::TrayEntry> tray_entries(bool auto_accept, bool autostart, const std::string& version) {
  return {
      {"show", "Open Kestro"},
      {"copy_id", "Copy device ID"},
      {"connect", "Connect to a device…"},
      {"", ""},
      {"accept", "Accept connections automatically", true, auto_accept},
      {"autostart", localized_text("en", kAutostartItemLabel), true, autostart},
      {"", ""},
      {"update", update_item_label("en", version)},
      {"about", "About Kestro"},
      {"", ""},
      {"quit", "Quit Kestro"},
  };
}

std::optional<std::uint64_t> parse_update_interval(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct SetupOptions {
  bool support_edition = false;
  std::optional<std::string> support_code;
  bool start_minimized = false;
};

// The configuration of an engine in this process, from the settings as they are.
EngineConfig local_engine_config(const Settings& settings, const SetupOptions& options, const std::string& version) {
  EngineConfig config;
  config.server = settings.server;
  config.version = options.support_edition ? "" : version;
  config.unattended = settings.unattended;
  if (settings.account && settings.account_link) config.account_token = settings.account->token;
  config.support_code = options.support_code;
  config.auto_accept = settings.auto_accept;
  config.default_perms = settings.perms;
  config.account_trust = settings.account_trust;
  config.video.monitor_index = 0;
  config.video.fps = settings.fps;
  config.video.bitrate_kbps = settings.bitrate_kbps;
  config.video.force_gdi = false;
  config.video.software_only = false;
  return config;
}

// How the route chooses between the engine in this process and the service's agent; the
// settings are read when a choice is made, so a later choice uses them as they are then.
EngineModeOptions engine_mode_options(Desktop& d, const SetupOptions& options,
                                      std::shared_ptr<EngineEventChannel> events) {
  EngineModeOptions mode;
  mode.support_edition = options.support_edition;
  // Joined to an agent this user runs (scripts/run.sh): that agent owns the identity.
  const bool joined = !options.support_edition && joins_user_agent();
  mode.service_installed = [joined] { return joined || service_installed(); };
  mode.socket_path = [] { return link_socket_path(); };
  mode.server_uid = joined ? ::getuid() : 0;
  mode.events = std::move(events);
  mode.executor = d.runtime->get_executor();
  mode.host_config = [&d] { return host_config_from_settings(d.state->settings.copy()); };
  mode.start_local = [&d, options](std::shared_ptr<EngineEventChannel> engine_events) {
    EngineConfig config = local_engine_config(d.state->settings.copy(), options, d.shell->context().version);
    config.sessions = make_session_factory(d.runtime->get_executor());
    return start_engine(std::move(config), std::move(engine_events), d.runtime->get_executor());
  };
  mode.switched = [&d, joined](bool link) {
    {
      auto ui = d.state->ui.lock();
      ui->service = link && !joined;
    }
    if (d.dispatcher) d.shell->emit_event("engine", {{"type", "settings"}});
  };
  return mode;
}

Result<void> setup(Desktop& d, const SetupOptions& options) {
  Settings settings = load_settings();
  if (options.support_edition) {
    settings.auto_accept = false;
    settings.unattended.reset();
    settings.account.reset();
  }
  const std::string version = d.shell->context().version;
  auto events = std::make_shared<EngineEventChannel>(d.runtime->get_executor(), kUnbounded);
  // No engine yet: the mode is chosen once the state exists (below).
  EngineRoute route;

  const bool autostart = d.app->autostart_enabled();

  std::array<TrayItem, 5> items;
  std::vector<std::shared_ptr<QtTrayItem>> handles;
  for (std::size_t i = 0; i < kTrayItemLabels.size(); ++i) {
    auto item = std::make_shared<QtTrayItem>(*d.shell, std::string(kTrayItemLabels[i].id));
    handles.push_back(item);
    items[i] = TrayItem{std::string(kTrayItemLabels[i].id), std::string(kTrayItemLabels[i].english_label), item};
  }
  auto accept_item = std::make_shared<QtTrayItem>(*d.shell, "accept");
  auto autostart_item = std::make_shared<QtTrayItem>(*d.shell, "autostart");
  auto update_item = std::make_shared<QtTrayItem>(*d.shell, "update");
  handles.push_back(accept_item);
  handles.push_back(autostart_item);
  handles.push_back(update_item);

  d.pending = std::make_shared<PendingSessions>();
  UiStateStart start;
  start.autostart = autostart;
  start.version = version;
  start.download_dir = download_folder().string();
  start.quick = options.support_edition;
  start.support_code = options.support_code;
  start.service = false;  // set by the mode chosen below
  start.elevated = is_elevated();
  start.can_elevate = can_elevate();
  UiState ui = initial_ui_state(settings, start);
  d.state = std::make_shared<AppState>(route, std::move(items), accept_item, autostart_item, std::move(ui), settings);
  d.state->update_item = update_item;
  install_mode_chooser(route, engine_mode_options(d, options, events));
  if (auto mode = route.rechoose_mode(); !mode) return fail(std::move(mode.error()));

  d.updates = make_update_checks(d);

  CommandBodies bodies;
  add_state_bodies(bodies);
  add_command_bodies(bodies, d.files.get());
  add_session_bodies(bodies, d.windows);
  // "Check now": the same check as the others; answered false when current, with the
  // updater's error text when it fails, and not at all once an update is installed (the
  // program restarts).
  bodies.set("check_for_updates", [&d](const CommandInput& in) -> BodyResult {
    spawn(d, [updates = d.updates, answer = in.call.answer] { return answer_update_check(updates, answer); });
    return std::nullopt;
  });
  d.dispatcher.emplace(CommandContext{d.state, d.pending, d.app, default_password_store(), d.runtime->get_executor()},
                       std::move(bodies));

  spawn(d, [&d, events] { return engine_event_pump(d, events); });

  const auto& icon = d.shell->context().default_icon;
  if (!icon) panic("window icon");
  auto tray = shell::Tray::create(
      *icon, "Kestro", tray_entries(settings.auto_accept, autostart, version),
      [&d](const std::string& id) { tray_menu_event(d, id); }, [&d] { d.app->show_main_window(); }, d.shell);
  if (!tray) return fail(tray.error());
  d.tray = *tray;
  for (auto& handle : handles) handle->attach(d.tray);
  (void)d.tray->show();

  auto* main = d.shell->window("main");
  if (options.start_minimized && main) main->hide();
  if (!options.support_edition) {
    std::uint64_t interval = kDefaultUpdateIntervalSecs;
    if (const char* text = std::getenv("KESTRO_UPDATE_CHECK_SECS")) {
      interval = parse_update_interval(text).value_or(kDefaultUpdateIntervalSecs);
    }
    spawn(d, [&d, interval] { return d.updates->loop(interval); });
  } else if (main) {
    main->setWindowTitle("Kestro FastAssist");
    main->setMinimumSize(440, 560);
    main->resize(480, 640);
    if (main->screen()) main->move(main->screen()->availableGeometry().center() - main->rect().center());
  }
  return {};
}

// The shell's command call as the dispatcher takes it.
bool dispatch(Desktop& d, shell::CommandCall call) {
  if (!d.dispatcher) return false;
  CommandCall command;
  command.name = call.name;
  command.window_label = call.window;
  if (call.raw_base64) {
    command.payload = RawPayload{.base64 = std::move(call.raw_base64)};
  } else {
    command.payload = strict_value_from_json(call.args);
  }
  for (auto& [key, value] : call.headers) command.headers.emplace_back(key, value);
  command.answer = [reply = call.reply](Reply answer) {
    std::visit(
        [&](auto& a) {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, ReplyJson>)
            reply.ok_json_text(std::move(a.text));
          else if constexpr (std::is_same_v<A, ReplyBytes>)
            reply.bytes(std::string(a.bytes.begin(), a.bytes.end()));
          else
            reply.error(std::move(a.text));
        },
        answer);
  };
  return d.dispatcher->invoke_handler(std::move(command));
}

// ---- GUI thread stall probe (benchmarks only) ----

// With KESTRO_GUI_STALL_LOG set (bench/desktop), a timer on the GUI thread every 4 ms notes
// how late each tick came, and once a second appends that second's lateness values (in
// microseconds, one line) to the file named there. Nothing runs without the variable.
void start_gui_stall_probe(QObject* parent) {
  const char* path = std::getenv("KESTRO_GUI_STALL_LOG");
  if (!path || !*path) return;
  std::FILE* log = std::fopen(path, "a");
  if (!log) return;
  constexpr int kTickMs = 4;
  auto* timer = new QTimer(parent);
  timer->setTimerType(Qt::PreciseTimer);
  timer->setInterval(kTickMs);
  struct Probe {
    QElapsedTimer clock;
    qint64 last_ns = 0;
    qint64 flushed_ns = 0;
    std::string line;
  };
  auto probe = std::make_shared<Probe>();
  probe->clock.start();
  QObject::connect(timer, &QTimer::timeout, timer, [probe, log] {
    const qint64 now = probe->clock.nsecsElapsed();
    if (probe->last_ns != 0) {
      const qint64 late_us = std::max<qint64>(0, (now - probe->last_ns) / 1000 - kTickMs * 1000);
      probe->line += fmt::format("{} ", late_us);
    }
    probe->last_ns = now;
    if (now - probe->flushed_ns >= 1'000'000'000) {
      probe->line += '\n';
      std::fputs(probe->line.c_str(), log);
      std::fflush(log);
      probe->line.clear();
      probe->flushed_ns = now;
    }
  });
  timer->start();
}

}  // namespace

Result<shell::AppContext> build_context_on_thread(shell::PageAssetSet assets) {
  ContextJob job{std::move(assets), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) panic(Error::os("unable to create thread with 8MiB stack", rc).to_string());
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fputs("kestro: creating the generated application context failed\n", stderr);
    std::exit(kPanicExitCode);
  }
  return std::move(*job.context);
}

int run_desktop(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  std::error_code ec;
  // The edition comes first: the support edition keeps its own data folder, so its log
  // lines and a crash report of it land in its own kestro.log. The edition's file name is
  // the one the program was started by (a link named as the edition counts), else the
  // program file itself.
  std::filesystem::path started_as = args.empty() ? std::filesystem::path() : std::filesystem::path(args.front());
  if (started_as.filename().empty()) started_as = std::filesystem::read_symlink("/proc/self/exe", ec);
  const SupportChoice edition =
      decide_edition(args, started_as, [](std::string_view t) { return parse_support_code(t); });
  SetupOptions options;
  options.support_edition = edition.support_edition;
  options.support_code = edition.code;
  if (edition.support_edition) {
    if (!std::getenv("KESTRO_DATA_DIR")) {
      const char* local = std::getenv("XDG_DATA_HOME");
      const char* home = std::getenv("HOME");
      std::filesystem::path base = local && *local ? std::filesystem::path(local)
                                   : home          ? std::filesystem::path(home) / ".local" / "share"
                                                   : std::filesystem::temp_directory_path();
      ::setenv("KESTRO_DATA_DIR", (base / "Kestro FastAssist").c_str(), 1);
    }
  } else {
    options.start_minimized = has_switch(args, "--minimized");
    // The admin hand-over ("--enable-admin", "--from-task") comes with admin mode.
  }
  std::filesystem::create_directories(data_dir(), ec);
  app_log(fmt::format("start v{} args={}", kestro::kVersion, quoted_argument_list(args)));
  install_panic_hook();
  // One program per identity: a second start shows the first one's window and ends.
  auto claim = claim_instance(data_dir());
  if (!claim) {
    app_log("the data folder cannot be locked: " + claim.error().to_string());
  } else if (claim->kind == InstanceClaim::Kind::HandedOver) {
    app_log("Kestro already runs with this data folder: its window was shown");
    return 0;
  } else if (claim->kind == InstanceClaim::Kind::NoAnswer) {
    app_log("Kestro already runs with this data folder and did not answer");
    std::fprintf(stderr, "kestro: Kestro already runs with the data folder %s and does not answer\n",
                 data_dir().c_str());
    return 1;
  }
  // Per-monitor scaling is Qt's own (high-DPI scaling is always on in Qt 6).

  // The web engine's sandbox cannot run as root; root's program runs it without.
  if (::geteuid() == 0 && !std::getenv("QTWEBENGINE_DISABLE_SANDBOX")) {
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    app_log("running as root: the web engine runs without its sandbox");
  }
  shell::register_kestro_scheme();
  auto context = build_context_on_thread(shell::embedded_page_assets());
  QApplication app(argc, argv);
  QApplication::setApplicationName("Kestro");
  app_log(shell::choose_scene_renderer());
  const std::filesystem::path data = data_dir();
  std::filesystem::create_directories(data, ec);

  Desktop d;
  d.runtime = std::make_unique<asio::thread_pool>(4);
  d.files = std::make_unique<FileWorkers>();
  shell::Shell shell(std::move(*context), (data / "webview").string());
  d.shell = &shell;
  d.app = std::make_shared<QtAppHandle>(shell);
  shell.set_command_handler([&d](shell::CommandCall call) { return dispatch(d, std::move(call)); });
  d.windows = std::make_shared<QtWindowHost>(shell);
  follow_window_events(shell, options.support_edition, d.app, d.windows);
  shell.create_start_windows();
  start_gui_stall_probe(&shell);
  if (auto ready = setup(d, options); !ready) panic(ready.error().to_string());
  if (claim && claim->first) {
    d.app->instance = claim->first.get();
    if (auto answering = claim->first->answer([app = d.app] { app->show_main_window(); }); !answering) {
      app_log("a second start cannot reach this program: " + answering.error().to_string());
    }
  }
  const int code = app.exec();
  if (claim && claim->first) claim->first->stop_answering();
  app_log("exit");
  d.runtime->stop();
  d.runtime->join();
  d.files->stop_and_join();
  return code;
}

}  // namespace kestro::desktop
