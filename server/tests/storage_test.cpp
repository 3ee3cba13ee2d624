// The data folder and the database are the owner's alone, whatever the umask.

#include "storage.hpp"

#include <sys/stat.h>

#include "harness.hpp"

namespace kestro::server::testing {
namespace {

// Returns the permission bits, including setuid, setgid and sticky, without the file type. If stat
// fails, the test is marked as failed and the zeroed struct gives 0, which matches none of the
// expected modes.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the umask for one scope.
struct ScopedUmask {
  // umask returns the mask it replaces, which the destructor puts back. The mask belongs to the
  // whole process, so it also applies to files created on the server's threads.
  explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old); }
  mode_t old;
};

TEST(Storage, NewDataFolderAndDatabaseArePrivateWhateverTheUmask) {
  // A mask of 0 is the strictest case: it removes nothing, so a folder created with the usual 0777
  // would stay open to everyone. With 022 it would become 0755, and with 002 0775, neither of them
  // the expected 0700.
  for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{002}}) {
    TempDir dir;
    // Neither level exists yet, so the server has to create both, and the parent "a" is checked as
    // well as the data folder.
    const auto data = dir.path() / "a" / "b";
    {
      // Declared before the server so that the mask stays in force until the server is gone,
      // including for files touched during shutdown.
      ScopedUmask scoped(mask);
      Settings settings;
      settings.data_dir = data;
      RunningServer server(settings);
      register_host(server.port(), "123456789", key_of('a'));  // writes, so the WAL files exist
      server.stop();
    }
    EXPECT_EQ(mode_of(dir.path() / "a"), 0700u) << "umask " << mask;
    EXPECT_EQ(mode_of(data), 0700u) << "umask " << mask;
    for (const char* name : {"kestro-server.db", "kestro-server.db-wal", "kestro-server.db-shm"}) {
      // SQLite normally removes the WAL and shared-memory files when the last connection closes,
      // so they may be missing. The database itself must exist, which is checked after the loop.
      if (!std::filesystem::exists(data / name)) continue;
      EXPECT_EQ(mode_of(data / name), 0600u) << name << ", umask " << mask;
    }
    EXPECT_TRUE(std::filesystem::exists(data / "kestro-server.db"));
  }
}

TEST(Storage, ExistingDataFolderAndDatabaseAreTightened) {
  TempDir dir;
  const auto data = dir.path() / "data";
  {
    Settings settings;
    settings.data_dir = data;
    RunningServer server(settings);
    register_host(server.port(), "123456789", key_of('a'));
  }
  ::chmod(data.c_str(), 0755);
  // The first server has gone out of scope, so the modes are loosened while nothing has the
  // database open. The second start has to repair them.
  for (const char* name : {"kestro-server.db", "kestro-server.db-wal", "kestro-server.db-shm"}) {
    if (std::filesystem::exists(data / name)) ::chmod((data / name).c_str(), 0644);
  }
  Settings settings;
  settings.data_dir = data;
  RunningServer server(settings);
  EXPECT_EQ(mode_of(data), 0700u);
  for (const char* name : {"kestro-server.db", "kestro-server.db-wal", "kestro-server.db-shm"}) {
    if (std::filesystem::exists(data / name)) EXPECT_EQ(mode_of(data / name), 0600u) << name;
  }
  // The registration survived.
  WsClient impostor(server.port());
  // The same ID with a different key is refused only if the first key is still on record, so the
  // error proves that the binding outlived the restart and the change of modes.
  impostor.send({{"type", "register"}, {"device_id", "123456789"}, {"device_key", key_of('b')}});
  impostor.expect("error");
}

// A visit records a known ID's registration with its own key, and nothing else: an
// unknown ID or another key is left to bind.
TEST(Storage, AVisitRecordsOnlyAKnownIdWithItsOwnKey) {
  TempDir dir;
  auto store = DeviceStore::open(dir.path() / "devices.db");
  ASSERT_TRUE(store) << store.error().to_string();
  auto& devices = **store;
  const auto key = key_of('a');
  const auto other = key_of('b');
  const DeviceVisit first{"123456789", key, "desk", "1.0", "127.0.0.1"};
  // A visit by an unknown ID returns false and must not bind it as a side effect, which the next
  // line confirms. From the bind on, only calls that carry the first key return true.
  EXPECT_EQ(devices.visit(first), Result<bool>(false));
  EXPECT_EQ(devices.is_bound("123456789"), Result<bool>(false));
  EXPECT_EQ(devices.bind(first), Result<bool>(true));
  EXPECT_EQ(devices.visit({"123456789", key, "desk", "1.1", "127.0.0.2"}), Result<bool>(true));
  EXPECT_EQ(devices.visit({"123456789", other, "impostor", "1.1", "127.0.0.3"}), Result<bool>(false));
  EXPECT_EQ(devices.bind({"123456789", other, "impostor", "1.1", "127.0.0.3"}), Result<bool>(false));
  // The two refused calls with the other key have not replaced the stored one: the first key is
  // still accepted.
  EXPECT_EQ(devices.visit({"123456789", key, "desk", "1.2", "127.0.0.2"}), Result<bool>(true));
}

}  // namespace
}  // namespace kestro::server::testing
