#pragma once
// Device registrations in the server's database (the SQLite file or PostgreSQL): a device
// ID stays bound to the key it first registered with. Only a SHA-256 fingerprint of the key
// is stored.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "database.hpp"

namespace kestro::server {

struct DeviceVisit {
  std::string_view device_id;
  std::string_view device_key;
  std::string_view name;
  std::string_view version;
  std::string_view address;
};

class DeviceStore {
 public:
  // Prepares the schema on its own connection.
  static Result<std::unique_ptr<DeviceStore>> open(std::unique_ptr<Database> db);
  // Opens the SQLite file (creating it and its folder when missing).
  static Result<std::unique_ptr<DeviceStore>> open(const std::filesystem::path& file);
  ~DeviceStore();
  DeviceStore(const DeviceStore&) = delete;
  DeviceStore& operator=(const DeviceStore&) = delete;

  // Binds an unknown ID to this key, or checks the key of a known one. True when the key is
  // the ID's own (the visit is then recorded), false when the ID belongs to another key.
  Result<bool> bind(const DeviceVisit& visit);
  // True when the ID is bound to a key already.
  Result<bool> is_bound(std::string_view device_id);
  // Records a visit of a known ID with its own key in one statement (what every host does at
  // each registration); false, recording nothing, when the ID is unknown or bound to another
  // key: bind then tells which.
  Result<bool> visit(const DeviceVisit& visit);

 private:
  explicit DeviceStore(std::unique_ptr<Database> db) : db_(std::move(db)) {}
  // The visit of an ID bound to fingerprint; false when it is not.
  Result<bool> record_visit(const DeviceVisit& visit, const std::string& fingerprint, std::int64_t now);
  std::unique_ptr<Database> db_;
};

}  // namespace kestro::server
