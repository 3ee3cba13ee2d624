#pragma once
// A real kestro-server with its data folder, and the account calls the pages make. Its
// store is the SQLite file in the data folder or a database of the test's PostgreSQL server.

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <regex>

#include "harness.hpp"
#include "postgres_server.hpp"
#include "program.hpp"

namespace kestro::server::testing {

enum class Store { sqlite, postgresql };

inline std::string store_name(const ::testing::TestParamInfo<Store>& info) {
  return info.param == Store::sqlite ? "SQLite" : "PostgreSQL";
}

class AccountServer : public ::testing::Test {
 protected:
  // Generous attempt limits unless a test sets its own; two hashing threads.
  void start(std::vector<std::string> args = {}) {
    if (store_ == Store::postgresql && postgres_database_.empty()) {
      postgres_ = PostgresServer::shared();
      ASSERT_NE(postgres_, nullptr) << "PostgreSQL 15 does not start here (scripts/install-deps.sh installs it)";
      postgres_database_ = "t" + std::to_string(++postgres_databases());
      ASSERT_TRUE(postgres_->execute("postgres", "CREATE DATABASE " + postgres_database_)) << postgres_->last_error();
    }
    if (store_ == Store::postgresql) args.insert(args.end(), {"--store", postgres_->url(postgres_database_)});
    auto has = [&](const std::string& name) { return std::ranges::find(args, name) != args.end(); };
    if (!has("--sign-ins-per-minute")) args.insert(args.end(), {"--sign-ins-per-minute", "100000"});
    if (!has("--sign-ins-per-account")) args.insert(args.end(), {"--sign-ins-per-account", "100000"});
    if (!has("--hash-threads")) args.insert(args.end(), {"--hash-threads", "2"});
    ASSERT_TRUE(server_.start(data(), args)) << server_.log();
  }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  std::uint16_t port() const { return server_.port(); }

  ApiReply post(const std::string& path, const json& body, const std::string& token = "",
                const std::string& source = "127.0.0.1") {
    std::map<std::string, std::string> headers;
    if (!token.empty()) headers["Authorization"] = "Bearer " + token;
    return http_call(port(), boost::beast::http::verb::post, "/api/account" + path, body.dump(), headers, source);
  }
  ApiReply get(const std::string& path, const std::string& token = "") {
    std::map<std::string, std::string> headers;
    if (!token.empty()) headers["Authorization"] = "Bearer " + token;
    return http_call(port(), boost::beast::http::verb::get, "/api/account" + path, "", headers);
  }

  // The mails in the outbox addressed to email, oldest first.
  std::vector<std::string> mails_to(const std::string& email) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(data() / "outbox", ec)) {
      if (entry.path().extension() == ".eml") files.push_back(entry.path());
    }
    std::ranges::sort(files);
    std::vector<std::string> mails;
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      std::string text(std::istreambuf_iterator<char>(in), {});
      if (text.find("\r\nTo: " + email + "\r\n") != std::string::npos) mails.push_back(text);
    }
    return mails;
  }
  // The code of the count-th mail to email (1 = the first), waiting for it.
  std::string code_from_mail(const std::string& email, std::size_t count) {
    std::vector<std::string> mails;
    EXPECT_TRUE(wait_until([&] { return (mails = mails_to(email)).size() >= count; }))
        << "no mail " << count << " to " << email;
    if (mails.size() < count) return "";
    std::smatch m;
    if (!std::regex_search(mails[count - 1], m, std::regex(R"(Your Kestro code is (\d{6}))"))) return "";
    return m[1].str();
  }

  // Runs one statement on the server's database (the test's way to let time pass).
  void sql(const std::string& statement) {
    if (store_ == Store::postgresql) {
      EXPECT_TRUE(postgres_->execute(postgres_database_, statement)) << postgres_->last_error();
      return;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data() / "kestro-server.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }
  std::int64_t count_rows(const std::string& query) {
    if (store_ == Store::postgresql) {
      auto answer = postgres_->execute(postgres_database_, query);
      return answer && !answer->empty() ? std::stoll(*answer) : -1;
    }
    sqlite3* db = nullptr;
    sqlite3_open((data() / "kestro-server.db").c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    std::int64_t n = -1;
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      n = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return n;
  }
  // Every byte the store keeps on disk for this server: the SQLite file with its journal, or
  // this database's files and the write-ahead log of the PostgreSQL server.
  std::string stored_bytes() {
    std::vector<std::filesystem::path> files;
    auto add_folder = [&](const std::filesystem::path& folder, const std::string& prefix) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.is_regular_file() && entry.path().filename().string().starts_with(prefix)) files.push_back(entry);
      }
    };
    if (store_ == Store::postgresql) {
      EXPECT_TRUE(postgres_->execute(postgres_database_, "CHECKPOINT")) << postgres_->last_error();
      auto oid =
          postgres_->execute("postgres", "SELECT oid FROM pg_database WHERE datname = '" + postgres_database_ + "'");
      EXPECT_TRUE(oid && !oid->empty());
      add_folder(postgres_->data_folder() / "base" / oid.value_or(""), "");
      add_folder(postgres_->data_folder() / "pg_wal", "0");
    } else {
      add_folder(data(), "kestro-server.db");
    }
    std::string stored;
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      stored += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return stored;
  }
  static int& postgres_databases() {
    static int count = 0;
    return count;
  }
  // The last code went out more than a minute ago.
  void let_a_minute_pass() { sql("UPDATE accounts SET last_code_at = last_code_at - 61"); }

  // Signs up, confirms with the mailed code and answers the sign-in's token.
  std::string make_account(const std::string& email, const std::string& password = "correct horse") {
    const auto mails_before = mails_to(email).size();
    auto signup = post("/signup", {{"email", email}, {"password", password}});
    EXPECT_EQ(signup.status, 200u) << signup.body.dump();
    const auto code = code_from_mail(email, mails_before + 1);
    auto verified = post("/verify", {{"email", email}, {"code", code}, {"label", "Windows app"}});
    EXPECT_EQ(verified.status, 200u) << verified.body.dump();
    return verified.body.value("token", "");
  }
  std::string login(const std::string& email, const std::string& password = "correct horse",
                    const std::string& label = "Windows app") {
    auto reply = post("/login", {{"email", email}, {"password", password}, {"label", label}});
    EXPECT_EQ(reply.status, 200u) << reply.body.dump();
    return reply.body.value("token", "");
  }

  TempDir dir_;
  ServerProgram server_;
  Store store_ = Store::sqlite;
  PostgresServer* postgres_ = nullptr;
  std::string postgres_database_;
};

// The same account tests on each store.
class EachStore : public AccountServer, public ::testing::WithParamInterface<Store> {
 protected:
  EachStore() { store_ = GetParam(); }
};

// The host's next message of this type; the ends of viewers that went meanwhile are passed over.
inline json host_expect(WsClient& host, const std::string& type) {
  for (int i = 0; i < 16; ++i) {
    auto message = host.receive();
    if (!message) break;
    if ((*message)["type"] == "end" && type != "end") continue;
    EXPECT_EQ((*message)["type"], type) << message->dump();
    return *message;
  }
  ADD_FAILURE() << "expected \"" << type << "\"";
  return json::object();
}

// Failures carry exactly a sentence and the verify flag.
inline void expect_failure(const ApiReply& reply, unsigned status, const std::string& error, bool verify = false) {
  EXPECT_EQ(reply.status, status) << reply.body.dump();
  EXPECT_EQ(reply.body.value("error", ""), error) << reply.body.dump();
  EXPECT_EQ(reply.body.value("verify", !verify), verify) << reply.body.dump();
}

}  // namespace kestro::server::testing
