#pragma once
// The accounts' tables in the server's database (the SQLite file or PostgreSQL), on a
// connection of their own. The schema is migrated step by step; the database counts the
// steps applied. Every statement takes its values as parameters; used from the server's io
// thread only.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "database.hpp"

namespace kestro::server::account {

using Id = std::int64_t;

struct AccountRow {
  Id id = 0;
  std::string email;
  std::string password_hash;
  bool verified = false;
  std::int64_t last_code_at = 0;  // Unix seconds of the last mailed code
};

struct SignInRow {
  Id id = 0;
  Id account_id = 0;
  std::string email;
  std::string token_hash;
};

struct CodeRow {
  std::string code_hash;
  std::int64_t expires = 0;
  int tries_left = 0;
};

struct ContactRow {
  std::string device_id, name, group;
};

struct ComputerRow {
  std::string device_id, name;
};

struct ComputerLink {
  Id account_id = 0;
  Id sign_in_id = 0;
};

struct HistoryRow {
  std::string device_id, device_name, client, direction, by;
  std::int64_t started = 0;
  std::optional<std::int64_t> ended;
};

struct DeskRow {
  Id account_id = 0;
  std::string name, handle;
};

struct TicketRow {
  std::string code, note;
  Id account_id = 0;
  std::int64_t created = 0, expires = 0;
  std::optional<std::string> used_by;
};

struct WaitingRow {
  std::string device_id, name, note;
  std::int64_t since = 0;
};

class AccountStore {
 public:
  static Result<std::unique_ptr<AccountStore>> open(std::unique_ptr<Database> db);
  ~AccountStore();
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;

  // The number of schema steps this build knows (the database's count after open).
  static int schema_version();

  Result<std::optional<AccountRow>> account_by_email(std::string_view email);
  Result<std::optional<AccountRow>> account_by_id(Id id);
  // Nothing when the address is taken.
  Result<std::optional<Id>> create_account(std::string_view email, std::string_view password_hash, std::int64_t now);
  Result<> set_password_hash(Id account, std::string_view password_hash);
  Result<> set_verified(Id account);
  Result<> set_last_code_at(Id account, std::int64_t when);
  Result<> delete_account(Id account);

  Result<Id> add_sign_in(Id account, std::string_view token_hash, std::string_view label, std::int64_t now);
  Result<std::optional<SignInRow>> sign_in_by_token_hash(std::string_view token_hash);
  Result<> end_sign_in(Id sign_in);
  // Ends every sign-in of the account but keep (0 ends all).
  Result<> end_sign_ins_except(Id account, Id keep);
  Result<std::size_t> sign_in_count(Id account);
  // Ends the oldest sign-ins of the account beyond the newest keep.
  Result<> trim_sign_ins(Id account, std::size_t keep);

  Result<> put_code(Id account, std::string_view purpose, std::string_view code_hash, std::int64_t expires, int tries);
  Result<std::optional<CodeRow>> code(Id account, std::string_view purpose);
  Result<> spend_code_try(Id account, std::string_view purpose);
  Result<> delete_code(Id account, std::string_view purpose);

  Result<std::vector<ContactRow>> contacts(Id account);
  // False when the contact is new and the account already holds max.
  Result<bool> put_contact(Id account, const ContactRow& contact, std::size_t max, std::int64_t now);
  Result<> delete_contact(Id account, std::string_view device_id);

  Result<std::vector<ComputerRow>> computers(Id account);
  Result<std::optional<ComputerLink>> computer_link(std::string_view device_id);
  // False when the computer is new to the account and the account already holds max.
  Result<bool> link_computer(std::string_view device_id, Id account, Id sign_in, std::string_view name, std::size_t max,
                             std::int64_t now);
  Result<> unlink_computer(std::string_view device_id);
  Result<bool> unlink_computer_of(Id account, std::string_view device_id);

  Result<Id> add_history(Id account, const HistoryRow& row, std::size_t keep);
  Result<> end_history(Id entry, std::int64_t when);
  Result<std::vector<HistoryRow>> history(Id account, std::size_t max);

  Result<std::optional<DeskRow>> desk(Id account);
  Result<std::optional<DeskRow>> desk_by_handle(std::string_view handle);
  // False when the handle belongs to another desk.
  Result<bool> put_desk(Id account, std::string_view name, std::string_view handle);

  // False when the account already holds max live tickets.
  Result<bool> add_ticket(const TicketRow& ticket, std::size_t max, std::int64_t now);
  Result<std::vector<TicketRow>> tickets(Id account, std::int64_t now);
  Result<std::optional<TicketRow>> ticket(std::string_view code, std::int64_t now);
  Result<> use_ticket(std::string_view code, std::string_view device_id);
  Result<bool> delete_ticket(Id account, std::string_view code);

  // Puts the device on the desk's list (and off every other desk's). False when the desk
  // already has max others waiting.
  Result<bool> put_waiting(Id account, const WaitingRow& row, std::size_t max);
  Result<std::vector<WaitingRow>> waiting(Id account);
  Result<bool> is_waiting(Id account, std::string_view device_id);
  Result<bool> delete_waiting(Id account, std::string_view device_id);
  Result<> delete_waiting_everywhere(std::string_view device_id);

  // The name a device registered with, empty when unknown.
  Result<std::string> device_name(std::string_view device_id);

  // Runs f inside one write transaction; rolled back when f fails.
  template <class F>
  auto transaction(F&& f) -> decltype(f()) {
    return db_->transaction(std::forward<F>(f));
  }

  using Query = SqlQuery;

 private:
  explicit AccountStore(std::unique_ptr<Database> db) : db_(std::move(db)) {}
  Result<> migrate();
  Query query(const char* sql) { return Query(*db_, sql); }

  std::unique_ptr<Database> db_;
};

}  // namespace kestro::server::account
