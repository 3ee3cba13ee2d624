#pragma once
// The server's one connection to its database: the embedded SQLite file (the default) or a
// PostgreSQL server shared by several nodes. Statements are written once, with numbered
// parameters (?1, ?2, ...), and never carry a value in their text; rows are read whole.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace kestro::server {

enum class Dialect { sqlite, postgresql };

// A bound parameter: NULL, text or a 64-bit integer.
using SqlValue = std::variant<std::monostate, std::string, std::int64_t>;

struct SqlOutcome {
  std::vector<std::vector<std::optional<std::string>>> rows;  // each column as text, nullopt for NULL
  std::int64_t changes = 0;                                   // rows written by an INSERT, UPDATE or DELETE
  bool unique_violation = false;                              // a UNIQUE or PRIMARY KEY rule stopped it
};

// The innermost cause of every error that means "the database cannot be reached now".
inline constexpr std::string_view kDatabaseUnreachable = "the database server cannot be reached";
bool is_unreachable(const Error& error);

class Database {
 public:
  virtual ~Database() = default;
  virtual Dialect dialect() const = 0;

  // Runs a script of statements without parameters.
  virtual Result<> exec(std::string_view sql) = 0;
  // Runs one statement. sql must outlive the database (statements are cached by address).
  // A unique violation is an outcome, not an error; the caller decides.
  virtual Result<SqlOutcome> run(const char* sql, std::span<const SqlValue> params) = 0;

  // A write transaction: one writer at a time, on one node or many.
  virtual Result<> begin() = 0;
  virtual Result<> commit() = 0;
  virtual void rollback() = 0;

  // How many schema steps of the accounts have run.
  virtual Result<int> schema_version() = 0;
  virtual Result<> set_schema_version(int version) = 0;

  // A table definition written for SQLite, in this database's words.
  virtual std::string table_definition(std::string_view sqlite_ddl) const = 0;

  // Runs f inside one write transaction; rolled back when f fails.
  template <class F>
  auto transaction(F&& f) -> decltype(f()) {
    if (auto begun = begin(); !begun) return std::unexpected(begun.error());
    auto result = f();
    if (!result) {
      rollback();
      return result;
    }
    if (auto committed = commit(); !committed) {
      rollback();
      return std::unexpected(committed.error());
    }
    return result;
  }
};

// True when location names a PostgreSQL server (postgresql://... or postgres://...).
bool is_postgresql_url(std::string_view location);

// Opens the SQLite file (creating it and its folder, private to this user) or connects to
// the PostgreSQL server that location names.
Result<std::unique_ptr<Database>> open_database(const std::string& location);

// The SQLite file alone; every opener of the server's file goes through here.
Result<std::unique_ptr<Database>> open_sqlite(const std::filesystem::path& file);
// A PostgreSQL server; the connection is made again when it drops.
Result<std::unique_ptr<Database>> open_postgresql(const std::string& url);

// One statement with its parameters, stepped through its rows.
class SqlQuery {
 public:
  SqlQuery(Database& db, const char* sql) : db_(db), sql_(sql) {}

  SqlQuery& text(int index, std::string_view value) {
    put(index, std::string(value));
    return *this;
  }
  SqlQuery& integer(int index, std::int64_t value) {
    put(index, value);
    return *this;
  }
  // A row is there (true), the statement is done (false), or it failed.
  Result<bool> step();
  Result<> run();
  // Runs a statement that may break a UNIQUE rule: false when it did.
  Result<bool> run_unique();

  std::string column_text(int index) const;
  std::int64_t column_int(int index) const;
  bool column_null(int index) const;
  std::int64_t changes() const { return outcome_ ? outcome_->changes : 0; }

 private:
  void put(int index, SqlValue value);
  Result<> execute();

  Database& db_;
  const char* sql_;
  std::vector<SqlValue> params_;
  std::optional<SqlOutcome> outcome_;
  std::size_t next_ = 0;
  const std::vector<std::optional<std::string>>* row_ = nullptr;
};

}  // namespace kestro::server
