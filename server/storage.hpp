#pragma once
// Device registrations in one SQLite file (WAL): a device ID stays bound to the key it
// first registered with. Only a SHA-256 fingerprint of the key is stored.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

struct sqlite3;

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
  // Opens (creating the file and its folder when missing) and prepares the schema.
  static Result<std::unique_ptr<DeviceStore>> open(const std::filesystem::path& file);
  ~DeviceStore();
  DeviceStore(const DeviceStore&) = delete;
  DeviceStore& operator=(const DeviceStore&) = delete;

  // Binds an unknown ID to this key, or checks the key of a known one. True when the key is
  // the ID's own (the visit is then recorded), false when the ID belongs to another key.
  Result<bool> bind(const DeviceVisit& visit);
  // True when the ID is bound to a key already.
  Result<bool> is_bound(std::string_view device_id);

 private:
  explicit DeviceStore(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace kestro::server
