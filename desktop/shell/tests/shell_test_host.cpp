// The real shell with the program's context and pages, and a few commands of its own that
// the shell tests call from the pages: echo, fail, bytes, open_window, emit, and a stand-in
// for the program's session hand-over (stage_session, then take_session from that window).

#include <QApplication>
#include <QDir>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "common/encoding.hpp"
#include "shell/app_context.hpp"
#include "shell/scene_renderer.hpp"
#include "shell/shell.hpp"
#include "shell/shell_window.hpp"

using namespace kestro::shell;

int main(int argc, char** argv) {
  register_kestro_scheme();
  QApplication app(argc, argv);
  choose_scene_renderer();  // as the program does
  const char* storage = std::getenv("KESTRO_TEST_STORAGE");
  std::map<std::string, nlohmann::json> staged;  // window label -> its SessionBootstrap
  Shell shell(build_context(embedded_page_assets()),
              storage ? storage : QDir::tempPath().toStdString() + "/kestro-shell-test");
  shell.set_command_handler([&shell, &staged](CommandCall call) {
    if (call.name == "echo") {
      call.reply.ok({{"args", call.args}, {"window", call.window}});
    } else if (call.name == "fail") {
      call.reply.error(call.args.value("text", ""));
    } else if (call.name == "bytes") {
      std::string raw = kestro::base64_decode(call.raw_base64.value_or("")).value_or("");
      std::string reversed(raw.rbegin(), raw.rend());
      call.reply.bytes(reversed + call.headers["x-name"]);
    } else if (call.name == "open_window") {
      WindowDefinition w;
      w.label = call.args.value("label", "");
      w.page = call.args.value("page", "index.html");
      w.title = w.label;
      w.width = call.args.value("width", 400);
      w.height = call.args.value("height", 300);
      w.decorations = call.args.value("decorations", true);
      auto made = shell.create_window(w);
      if (!made) return call.reply.error(made.error().to_string()), true;
      call.reply.ok(true);
    } else if (call.name == "emit") {
      if (call.args.contains("target")) {
        shell.emit_event_to(call.args["target"], call.args.value("event", ""), call.args["payload"]);
      } else {
        shell.emit_event(call.args.value("event", ""), call.args["payload"]);
      }
      call.reply.ok(nullptr);
    } else if (call.name == "stage_session") {
      staged[call.args.value("label", "")] = call.args["bootstrap"];
      call.reply.ok(nullptr);
    } else if (call.name == "take_session") {
      auto it = staged.find(call.window);
      if (it == staged.end()) return call.reply.ok(nullptr), true;
      nlohmann::json bootstrap = std::move(it->second);
      staged.erase(it);
      call.reply.ok(bootstrap);
    } else if (call.name == "later") {
      // Answers from another thread, as the program's tasks do.
      std::thread([reply = call.reply] { reply.ok("from a task"); }).detach();
    } else {
      return false;
    }
    return true;
  });
  shell.create_start_windows();
  return app.exec();
}
