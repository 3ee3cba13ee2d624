#include "desktop_app.hpp"

#include <pthread.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "engine/engine.hpp"
#include "shell/app_context.hpp"
#include "shell/shell.hpp"

namespace kestro::desktop {

namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

struct ContextJob {
  shell::PageAssetSet assets;
  std::optional<shell::AppContext> context;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->context = shell::build_context(std::move(job->assets));
  return nullptr;
}

}  // namespace

// Builds the application context on a thread of its own with an 8 MiB stack.
Result<shell::AppContext> build_context_on_thread(shell::PageAssetSet assets) {
  ContextJob job{std::move(assets), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(Error::os("unable to create thread with 8MiB stack", rc));
  pthread_join(thread, nullptr);
  if (!job.context) return fail("creating the generated context failed");
  return std::move(*job.context);
}

int run_desktop(int argc, char** argv) {
  const std::filesystem::path data = data_dir();
  std::error_code ec;
  std::filesystem::create_directories(data, ec);

  shell::register_kestro_scheme();
  auto context = build_context_on_thread(shell::embedded_page_assets());
  if (!context) {
    std::fprintf(stderr, "kestro: %s\n", context.error().to_string().c_str());
    return 101;
  }
  QApplication app(argc, argv);
  shell::Shell shell(std::move(*context), (data / "webview").string());
  shell.create_start_windows();
  return app.exec();
}

}  // namespace kestro::desktop
