/*
 * Binds each device ID to the SHA-256 fingerprint of the first key that registers it, and records
 * later visits. Both ways to open a store end in the one that creates the table. bind() tries an
 * insert and, when the ID exists already, goes on to record_visit(), which visit() calls directly;
 * the fingerprint in that update's WHERE clause is the key check.
 */
#include "storage.hpp"

#include <fmt/format.h>

#include <chrono>

#include "common/crypto.hpp"

namespace kestro::server {

namespace {

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

constexpr const char* kDevicesTable =
    "CREATE TABLE IF NOT EXISTS devices ("
    " device_id TEXT PRIMARY KEY,"
    " key_fingerprint TEXT NOT NULL,"
    " name TEXT NOT NULL DEFAULT '',"
    " version TEXT NOT NULL DEFAULT '',"
    " last_address TEXT NOT NULL DEFAULT '',"
    " first_seen INTEGER NOT NULL,"
    " last_seen INTEGER NOT NULL)";

// Both statements of a visit take the same six values.
SqlQuery& with_visit(SqlQuery& query, const DeviceVisit& visit, const std::string& fingerprint, std::int64_t now) {
  // The numbers match ?1 to ?6 in both statements, so a change of order here must be made in both.
  // The insert uses ?6 twice: a new device has the same first and last visit.
  return query.text(1, visit.device_id)
      .text(2, fingerprint)
      .text(3, visit.name)
      .text(4, visit.version)
      .text(5, visit.address)
      .integer(6, now);
}

}  // namespace

Result<std::unique_ptr<DeviceStore>> DeviceStore::open(std::unique_ptr<Database> db) {
  // The constructor is private, so std::make_unique can't call it.
  std::unique_ptr<DeviceStore> store(new DeviceStore(std::move(db)));
  auto& database = *store->db_;
  // The table is created only if absent, so opening an existing database keeps its rows.
  auto made = database.transaction([&] { return database.exec(database.table_definition(kDevicesTable)); });
  if (!made) return fail(std::move(made.error()).context("devices"));
  return store;
}

Result<std::unique_ptr<DeviceStore>> DeviceStore::open(const std::filesystem::path& file) {
  auto db = open_sqlite(file);
  if (!db) return fail(db.error());
  return open(std::move(*db));
}

DeviceStore::~DeviceStore() = default;

Result<bool> DeviceStore::bind(const DeviceVisit& visit) {
  const auto fingerprint = sha256_hex(visit.device_key);
  const auto now = unix_now();
  // Insert-if-absent then compare, so two registers racing for a new ID cannot both win.
  SqlQuery insert(*db_,
                  "INSERT INTO devices (device_id, key_fingerprint, name, version, last_address, first_seen, "
                  "last_seen) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6) ON CONFLICT(device_id) DO NOTHING");
  auto inserted = with_visit(insert, visit, fingerprint, now).run();
  if (!inserted) return fail(std::move(inserted.error()).context("insert device"));
  // One changed row means the ID was new and is now bound to this key. Zero means it exists
  // already: if two devices race with different keys, the loser gets 0 here, its update then
  // matches no row, and it is told false.
  if (insert.changes() == 1) return true;
  return record_visit(visit, fingerprint, now);
}

Result<bool> DeviceStore::visit(const DeviceVisit& visit) {
  return record_visit(visit, sha256_hex(visit.device_key), unix_now());
}

Result<bool> DeviceStore::record_visit(const DeviceVisit& visit, const std::string& fingerprint, std::int64_t now) {
  // first_seen and key_fingerprint are left alone, so a visit can't move an ID to another key. The
  // other fields take the visit's values, even empty ones.
  SqlQuery update(*db_,
                  "UPDATE devices SET name = ?3, version = ?4, last_address = ?5, last_seen = ?6 "
                  "WHERE device_id = ?1 AND key_fingerprint = ?2");
  auto updated = with_visit(update, visit, fingerprint, now).run();
  if (!updated) return fail(std::move(updated.error()).context("update device"));
  // device_id is the primary key, so this is one row or none. None means an unknown ID or another
  // key.
  return update.changes() == 1;
}

Result<bool> DeviceStore::is_bound(std::string_view device_id) {
  SqlQuery query(*db_, "SELECT 1 FROM devices WHERE device_id = ?1");
  auto found = query.text(1, device_id).step();
  if (!found) return fail(std::move(found.error()).context("look up device"));
  // Whether a row came back is the whole answer; no key is compared.
  return *found;
}

}  // namespace kestro::server
