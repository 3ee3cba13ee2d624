#pragma once
// The desktop's own workers for the file commands, so that neither the GUI thread nor the
// engine's blocking pool waits for a disk or for the file manager.

#include <boost/asio/thread_pool.hpp>

namespace kestro::desktop {

struct FileWorkers {
  // One thread: file_meta, read_chunk, save_download, the download_* pieces and
  // send_file_path's check run here one after the other, in the order the pages called
  // them, so a download's pieces are written in order and answered in order. Only this
  // thread touches the open downloads' files.
  asio::thread_pool disk{1};
  // open_folder: the file manager's two D-Bus calls (up to 3 s each) and xdg-open's verdict
  // wait here, apart from the disk work. The jobs share nothing.
  asio::thread_pool bus{2};

  // Ends both: queued work is dropped, running work is waited for. Before the shell goes,
  // since the work answers through it.
  void stop_and_join() {
    disk.stop();
    bus.stop();
    disk.join();
    bus.join();
  }
};

// The process's own set, for callers that give none (tests).
FileWorkers& default_file_workers();

}  // namespace kestro::desktop
