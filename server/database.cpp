#include "database.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>

#include "common/private_files.hpp"

namespace kestro::server {

bool is_unreachable(const Error& error) {
  return std::ranges::find(error.chain(), kDatabaseUnreachable) != error.chain().end();
}

bool is_postgresql_url(std::string_view location) {
  return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class SqliteDatabase final : public Database {
 public:
  explicit SqliteDatabase(sqlite3* db) : db_(db) {}
  ~SqliteDatabase() override {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }

  Dialect dialect() const override { return Dialect::sqlite; }

  Result<> exec(std::string_view sql) override {
    const std::string text(sql);
    char* message = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      Error error(message ? message : sqlite3_errmsg(db_));
      sqlite3_free(message);
      return fail(std::move(error));
    }
    return {};
  }

  Result<SqlOutcome> run(const char* sql, std::span<const SqlValue> params) override {
    auto it = statements_.find(sql);
    if (it == statements_.end()) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
        return fail(Error(sqlite3_errmsg(db_)).context("prepare"));
      }
      it = statements_.emplace(sql, stmt).first;
    }
    sqlite3_stmt* stmt = it->second;
    struct Reset {
      sqlite3_stmt* stmt;
      ~Reset() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
      }
    } reset{stmt};
    for (std::size_t i = 0; i < params.size(); ++i) {
      const int index = static_cast<int>(i + 1);
      if (const auto* text = std::get_if<std::string>(&params[i])) {
        sqlite3_bind_text(stmt, index, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
      } else if (const auto* number = std::get_if<std::int64_t>(&params[i])) {
        sqlite3_bind_int64(stmt, index, *number);
      } else {
        sqlite3_bind_null(stmt, index);
      }
    }
    SqlOutcome outcome;
    for (;;) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc == SQLITE_ROW) {
        auto& row = outcome.rows.emplace_back();
        const int columns = sqlite3_column_count(stmt);
        for (int c = 0; c < columns; ++c) {
          if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
            row.emplace_back();
            continue;
          }
          const auto* text = sqlite3_column_text(stmt, c);
          row.emplace_back(std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt, c)));
        }
        continue;
      }
      const int code = sqlite3_extended_errcode(db_);
      if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY) {
        outcome.unique_violation = true;
        return outcome;
      }
      return fail(Error(sqlite3_errmsg(db_)).context("database"));
    }
    outcome.changes = sqlite3_changes(db_);
    return outcome;
  }

  Result<> begin() override { return exec("BEGIN IMMEDIATE"); }
  Result<> commit() override { return exec("COMMIT"); }
  void rollback() override { (void)exec("ROLLBACK"); }

  Result<int> schema_version() override {
    auto outcome = run("PRAGMA user_version", {});
    if (!outcome) return fail(outcome.error());
    if (outcome->rows.empty() || !outcome->rows[0][0]) return 0;
    return std::stoi(*outcome->rows[0][0]);
  }
  Result<> set_schema_version(int version) override { return exec(fmt::format("PRAGMA user_version = {}", version)); }

  std::string table_definition(std::string_view sqlite_ddl) const override { return std::string(sqlite_ddl); }

 private:
  sqlite3* db_;
  std::map<const char*, sqlite3_stmt*> statements_;  // keyed by the SQL text's address
};

// Writes of all nodes take this one advisory lock, so a transaction sees what it checks
// (a count below a limit) until it commits, as SQLite's single writer does.
constexpr std::int64_t kWriteLock = 0x4b657374726f;

class PostgresDatabase final : public Database {
 public:
  explicit PostgresDatabase(PGconn* conn) : conn_(conn) { quiet(); }
  ~PostgresDatabase() override { PQfinish(conn_); }

  Dialect dialect() const override { return Dialect::postgresql; }

  Result<> exec(std::string_view sql) override {
    if (auto ready = connected(); !ready) return ready;
    const std::string text(sql);
    PGresult* result = PQexec(conn_, text.c_str());
    auto checked = check(result);
    PQclear(result);
    if (!checked) return fail(checked.error());
    return {};
  }

  Result<SqlOutcome> run(const char* sql, std::span<const SqlValue> params) override {
    if (auto ready = connected(); !ready) return fail(ready.error());
    auto it = texts_.find(sql);
    if (it == texts_.end()) it = texts_.emplace(sql, numbered_parameters(sql)).first;
    std::vector<Oid> types(params.size());
    std::vector<std::string> values(params.size());
    std::vector<const char*> pointers(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (const auto* text = std::get_if<std::string>(&params[i])) {
        types[i] = 25;  // text
        values[i] = *text;
        pointers[i] = values[i].c_str();
      } else if (const auto* number = std::get_if<std::int64_t>(&params[i])) {
        types[i] = 20;  // int8
        values[i] = std::to_string(*number);
        pointers[i] = values[i].c_str();
      } else {
        types[i] = 0;
        pointers[i] = nullptr;
      }
    }
    PGresult* result = PQexecParams(conn_, it->second.c_str(), static_cast<int>(params.size()), types.data(),
                                    pointers.data(), nullptr, nullptr, 0);
    SqlOutcome outcome;
    if (const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE); state && std::string_view(state) == "23505") {
      PQclear(result);
      outcome.unique_violation = true;
      return outcome;
    }
    if (auto checked = check(result); !checked) {
      PQclear(result);
      return fail(checked.error());
    }
    const int rows = PQntuples(result), columns = PQnfields(result);
    outcome.rows.reserve(rows);
    for (int r = 0; r < rows; ++r) {
      auto& row = outcome.rows.emplace_back();
      for (int c = 0; c < columns; ++c) {
        if (PQgetisnull(result, r, c)) {
          row.emplace_back();
        } else {
          row.emplace_back(std::string(PQgetvalue(result, r, c), PQgetlength(result, r, c)));
        }
      }
    }
    if (const char* affected = PQcmdTuples(result); affected && *affected) outcome.changes = std::atoll(affected);
    PQclear(result);
    return outcome;
  }

  Result<> begin() override {
    if (auto begun = exec("BEGIN"); !begun) return begun;
    in_transaction_ = true;
    if (auto locked = exec(fmt::format("SELECT pg_advisory_xact_lock({})", kWriteLock)); !locked) {
      rollback();
      return locked;
    }
    return {};
  }
  Result<> commit() override {
    auto done = exec("COMMIT");
    if (done) in_transaction_ = false;
    return done;
  }
  void rollback() override {
    if (PQstatus(conn_) == CONNECTION_OK) {
      PGresult* result = PQexec(conn_, "ROLLBACK");
      PQclear(result);
    }
    in_transaction_ = false;
  }

  Result<int> schema_version() override {
    auto outcome = run("SELECT version FROM kestro_schema", {});
    if (!outcome) return fail(outcome.error());
    if (outcome->rows.empty() || !outcome->rows[0][0]) return 0;
    return std::stoi(*outcome->rows[0][0]);
  }
  Result<> set_schema_version(int version) override {
    const SqlValue value = std::int64_t{version};
    auto outcome = run("UPDATE kestro_schema SET version = ?1", std::span(&value, 1));
    if (!outcome) return fail(outcome.error());
    return {};
  }

  std::string table_definition(std::string_view sqlite_ddl) const override {
    // SQLite's INTEGER is 64 bits wide and its INTEGER PRIMARY KEY numbers new rows itself.
    auto text = replace_all(std::string(sqlite_ddl), " INTEGER PRIMARY KEY",
                            " BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY");
    return replace_all(std::move(text), " INTEGER", " BIGINT");
  }

 private:
  // The server's notices (a table that exists already) are nothing for our log.
  void quiet() {
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  }

  // ?N becomes $N; statements hold no quoted question marks.
  static std::string numbered_parameters(const char* sql) {
    std::string text(sql);
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
      if (text[i] == '?' && text[i + 1] >= '0' && text[i + 1] <= '9') text[i] = '$';
    }
    return text;
  }

  Error unreachable() const {
    std::string message = PQerrorMessage(conn_);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    return Error(message.empty() ? std::string("connection lost") : message).context(std::string(kDatabaseUnreachable));
  }

  // A dropped connection is made again by the call that finds it dropped, at once: the
  // first call after the server is back is answered. Connections serve the store's workers
  // only, so that call may wait for the handshake, up to a few seconds. A refused attempt
  // costs a connect(), so the same worker tries again no sooner than 20 ms later: an outage
  // under a storm of calls costs the database at most 50 attempts a second per worker, and
  // a database cannot start again within 20 ms of going away. A server that takes the
  // socket but never answers costs a call its wait, so it is tried again a second after.
  Result<> connected() {
    using namespace std::chrono_literals;
    if (!in_transaction_ && PQstatus(conn_) == CONNECTION_OK) notice_closed();
    if (PQstatus(conn_) == CONNECTION_OK) return {};
    if (in_transaction_) return fail(unreachable());  // the transaction died with the connection
    const auto began = std::chrono::steady_clock::now();
    if (began < next_attempt_) return fail(unreachable());
    next_attempt_ = began + 20ms;
    if (PQresetStart(conn_) == 0) return fail(unreachable());
    const auto give_up = began + 3s;
    for (auto polling = PGRES_POLLING_WRITING;;) {  // as libpq asks: poll once the socket takes writes
      if (polling == PGRES_POLLING_OK) {
        quiet();
        return {};
      }
      if (polling == PGRES_POLLING_FAILED) return fail(unreachable());
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      pollfd waiting{PQsocket(conn_), static_cast<short>(polling == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
      const int ready = left > 0ms ? ::poll(&waiting, 1, static_cast<int>(left.count()) + 1) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        // Left half made: the next attempt starts a new one.
        next_attempt_ = std::chrono::steady_clock::now() + 1s;
        return fail(unreachable());
      }
      polling = PQresetPoll(conn_);
    }
  }

  // A server that stopped or restarted has closed the socket of an idle connection. Seen
  // before a statement is sent, the connection is made again instead of the call failing.
  // Its last words (a FATAL notice) may come in one read and the end of the stream in the next.
  void notice_closed() {
    for (int reads = 0; reads < 4 && PQstatus(conn_) == CONNECTION_OK; ++reads) {
      pollfd waiting{PQsocket(conn_), POLLIN, 0};
      if (::poll(&waiting, 1, 0) <= 0 || PQconsumeInput(conn_) == 0) return;
    }
  }

  Result<> check(PGresult* result) {
    const auto status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return {};
    if (PQstatus(conn_) != CONNECTION_OK) {
      next_attempt_ = std::chrono::steady_clock::now();
      return fail(unreachable());
    }
    std::string message = result ? PQresultErrorMessage(result) : PQerrorMessage(conn_);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    return fail(Error(message).context("database"));
  }

  PGconn* conn_;
  bool in_transaction_ = false;
  std::chrono::steady_clock::time_point next_attempt_{};  // no new connection before
  std::map<const char*, std::string> texts_;              // each statement's text with $N, keyed by its address
};

}  // namespace

Result<std::unique_ptr<Database>> open_sqlite(const std::filesystem::path& file) {
  if (file.has_parent_path()) {
    if (auto made = create_private_dirs(file.parent_path()); !made) return fail(made.error());
  }
  // SQLite gives its -wal and -shm files the rights of the database file. A file that is
  // there already is never opened here: closing any descriptor of it would drop the locks
  // that another connection of this process holds on it.
  std::error_code exists_error;
  if (std::filesystem::exists(file, exists_error)) {
    if (auto tightened = remove_others_rights(file); !tightened) return fail(tightened.error());
  } else if (auto made = ensure_private_file(file); !made) {
    return fail(made.error());
  }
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
  auto database = std::make_unique<SqliteDatabase>(db);
  sqlite3_busy_timeout(db, 5000);
  for (const char* sql :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON", "PRAGMA secure_delete=ON"}) {
    if (auto done = database->exec(sql); !done) {
      return fail(std::move(done.error()).context(fmt::format("database {}", file.string())));
    }
  }
  return database;
}

Result<std::unique_ptr<Database>> open_postgresql(const std::string& url) {
  // The URL's own settings, if any, win over these defaults: a server that stops answering
  // on TCP is given up after a few seconds, not the system's two hours.
  const char* keywords[] = {"connect_timeout",
                            "keepalives_idle",
                            "keepalives_interval",
                            "keepalives_count",
                            "tcp_user_timeout",
                            "dbname",
                            nullptr};
  const char* values[] = {"3", "5", "2", "2", "5000", url.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 1);
  if (!conn) return fail("out of memory");
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string message = PQerrorMessage(conn);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    PQfinish(conn);
    // The URL may hold a password: it is never repeated.
    return fail(Error(message).context("connect to the PostgreSQL server"));
  }
  auto database = std::make_unique<PostgresDatabase>(conn);
  auto prepared = database->transaction([&]() -> Result<> {
    if (auto made = database->exec("CREATE TABLE IF NOT EXISTS kestro_schema (version BIGINT NOT NULL)"); !made)
      return made;
    return database->exec("INSERT INTO kestro_schema SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM kestro_schema)");
  });
  if (!prepared) return fail(std::move(prepared.error()).context("PostgreSQL"));
  return database;
}

Result<std::unique_ptr<Database>> open_database(const std::string& location) {
  if (is_postgresql_url(location)) return open_postgresql(location);
  return open_sqlite(location);
}

void SqlQuery::put(int index, SqlValue value) {
  if (index < 1) return;
  if (params_.size() < static_cast<std::size_t>(index)) params_.resize(index);
  params_[index - 1] = std::move(value);
}

Result<> SqlQuery::execute() {
  if (outcome_) return {};
  auto outcome = db_.run(sql_, params_);
  if (!outcome) return fail(outcome.error());
  outcome_ = std::move(*outcome);
  return {};
}

Result<bool> SqlQuery::step() {
  if (auto done = execute(); !done) return fail(done.error());
  if (outcome_->unique_violation) return fail(Error("a unique value is taken").context("database"));
  if (next_ >= outcome_->rows.size()) {
    row_ = nullptr;
    return false;
  }
  row_ = &outcome_->rows[next_++];
  return true;
}

Result<> SqlQuery::run() {
  auto done = step();
  if (!done) return fail(done.error());
  return {};
}

Result<bool> SqlQuery::run_unique() {
  if (auto done = execute(); !done) return fail(done.error());
  if (outcome_->unique_violation) return false;
  row_ = outcome_->rows.empty() ? nullptr : &outcome_->rows[0];
  next_ = row_ ? 1 : 0;
  return true;
}

std::string SqlQuery::column_text(int index) const {
  if (!row_ || index < 0 || static_cast<std::size_t>(index) >= row_->size() || !(*row_)[index]) return {};
  return *(*row_)[index];
}

std::int64_t SqlQuery::column_int(int index) const {
  const auto text = column_text(index);
  std::int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

bool SqlQuery::column_null(int index) const {
  return !row_ || index < 0 || static_cast<std::size_t>(index) >= row_->size() || !(*row_)[index];
}

}  // namespace kestro::server
