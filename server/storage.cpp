#include "storage.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <chrono>
#include <system_error>

#include "common/crypto.hpp"
#include "common/private_files.hpp"

namespace kestro::server {

namespace {

Error sqlite_error(sqlite3* db, std::string_view what) { return Error(sqlite3_errmsg(db)).context(std::string(what)); }

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

Result<> exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(sqlite_error(db, sql));
  return {};
}

Result<> prepare(sqlite3* db, const char* sql, Statement& out) {
  if (sqlite3_prepare_v2(db, sql, -1, &out.stmt, nullptr) != SQLITE_OK) return fail(sqlite_error(db, "prepare"));
  return {};
}

void bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

Result<std::unique_ptr<DeviceStore>> DeviceStore::open(const std::filesystem::path& file) {
  if (file.has_parent_path()) {
    if (auto made = create_private_dirs(file.parent_path()); !made) return fail(made.error());
  }
  // SQLite gives its -wal and -shm files the rights of the database file.
  if (auto made = ensure_private_file(file); !made) return fail(made.error());
  for (const char* suffix : {"-wal", "-shm"}) {
    if (auto tightened = remove_others_rights(file.string() + suffix); !tightened) return fail(tightened.error());
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    Error error(db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return fail(std::move(error).context(fmt::format("open database {}", file.string())));
  }
  std::unique_ptr<DeviceStore> store(new DeviceStore(db));
  sqlite3_busy_timeout(db, 5000);
  for (const char* sql : {
           "PRAGMA journal_mode=WAL",
           "PRAGMA synchronous=NORMAL",
           "CREATE TABLE IF NOT EXISTS devices ("
           " device_id TEXT PRIMARY KEY,"
           " key_fingerprint TEXT NOT NULL,"
           " name TEXT NOT NULL DEFAULT '',"
           " version TEXT NOT NULL DEFAULT '',"
           " last_address TEXT NOT NULL DEFAULT '',"
           " first_seen INTEGER NOT NULL,"
           " last_seen INTEGER NOT NULL)",
       }) {
    auto done = exec(db, sql);
    if (!done) return fail(std::move(done.error()).context(fmt::format("database {}", file.string())));
  }
  return store;
}

DeviceStore::~DeviceStore() { sqlite3_close(db_); }

Result<bool> DeviceStore::bind(const DeviceVisit& visit) {
  const auto fingerprint = sha256_hex(visit.device_key);
  // Insert-if-absent then compare, so two registers racing for a new ID cannot both win.
  Statement insert;
  if (auto ok = prepare(db_,
                        "INSERT INTO devices (device_id, key_fingerprint, name, version, last_address, first_seen, "
                        "last_seen) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6) ON CONFLICT(device_id) DO NOTHING",
                        insert);
      !ok) {
    return fail(ok.error());
  }
  bind_text(insert.stmt, 1, visit.device_id);
  bind_text(insert.stmt, 2, fingerprint);
  bind_text(insert.stmt, 3, visit.name);
  bind_text(insert.stmt, 4, visit.version);
  bind_text(insert.stmt, 5, visit.address);
  sqlite3_bind_int64(insert.stmt, 6, unix_now());
  if (sqlite3_step(insert.stmt) != SQLITE_DONE) return fail(sqlite_error(db_, "insert device"));
  if (sqlite3_changes(db_) == 1) return true;

  Statement update;
  if (auto ok = prepare(db_,
                        "UPDATE devices SET name = ?3, version = ?4, last_address = ?5, last_seen = ?6 "
                        "WHERE device_id = ?1 AND key_fingerprint = ?2",
                        update);
      !ok) {
    return fail(ok.error());
  }
  bind_text(update.stmt, 1, visit.device_id);
  bind_text(update.stmt, 2, fingerprint);
  bind_text(update.stmt, 3, visit.name);
  bind_text(update.stmt, 4, visit.version);
  bind_text(update.stmt, 5, visit.address);
  sqlite3_bind_int64(update.stmt, 6, unix_now());
  if (sqlite3_step(update.stmt) != SQLITE_DONE) return fail(sqlite_error(db_, "update device"));
  return sqlite3_changes(db_) == 1;
}

Result<bool> DeviceStore::is_bound(std::string_view device_id) {
  Statement query;
  if (auto ok = prepare(db_, "SELECT 1 FROM devices WHERE device_id = ?1", query); !ok) return fail(ok.error());
  bind_text(query.stmt, 1, device_id);
  const int step = sqlite3_step(query.stmt);
  if (step == SQLITE_ROW) return true;
  if (step == SQLITE_DONE) return false;
  return fail(sqlite_error(db_, "look up device"));
}

}  // namespace kestro::server
