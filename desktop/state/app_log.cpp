/*
 * Appends entries to a log file, setting it aside first when it is too large.
 */
#include "desktop/state/app_log.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "common/log.hpp"
#include "engine/engine.hpp"

namespace kestro::desktop {

void app_log(std::string_view text) { app_log_in(data_dir(), text); }

void app_log_in(const std::filesystem::path& dir, std::string_view text) {
  const std::filesystem::path file = dir / "kestro.log";
  struct stat st;
  // A missing file skips this; the rename replaces any earlier kestro.old.log.
  if (::stat(file.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kLogRotateBytes)
    (void)::rename(file.c_str(), (dir / "kestro.old.log").c_str());
  append_log_entry(file, text);
}

}  // namespace kestro::desktop
