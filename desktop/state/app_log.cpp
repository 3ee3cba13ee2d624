#include "desktop/state/app_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "engine/engine.hpp"

namespace kestro::desktop {

std::string log_entry(std::string_view text) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long seconds = now.tv_sec < 0 ? 0 : static_cast<long long>(now.tv_sec);
  return fmt::format("{} {}\n", seconds, text);
}

void app_log(std::string_view text) { app_log_in(data_dir(), text); }

void app_log_in(const std::filesystem::path& dir, std::string_view text) {
  const std::filesystem::path file = dir / "kestro.log";
  struct stat st;
  if (::stat(file.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kLogRotateBytes)
    (void)::rename(file.c_str(), (dir / "kestro.old.log").c_str());
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return;
  const std::string entry = log_entry(text);
  // One write call, so entries of concurrent writers stay whole.
  (void)!::write(fd, entry.data(), entry.size());
  ::close(fd);
}

}  // namespace kestro::desktop
