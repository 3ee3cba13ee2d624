#pragma once
// A real PostgreSQL 15 server for the tests: initdb into a temporary folder, run as an
// unprivileged user (nobody when the tests run as root), reached on a Unix socket only.
// One server per test program; each test takes a fresh database of its own.

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestro::server::testing {

class PostgresServer {
 public:
  static constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

  // The program's server, made and started on first use; nullptr when it cannot run here.
  static PostgresServer* shared() {
    static PostgresServer* server = [] {
      auto* made = new PostgresServer();
      if (!made->init() || !made->start()) {
        delete made;
        return static_cast<PostgresServer*>(nullptr);
      }
      std::atexit([] { delete shared(); });
      return made;
    }();
    return server;
  }

  ~PostgresServer() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // The libpq URL of a database (by name).
  std::string url(const std::string& database) const {
    return "postgresql://kestro@/" + database + "?host=" + (root_ / "run").string();
  }

  // Runs one statement in database (by name) and answers the first column of its first
  // row, empty when there is none; nullopt when it failed.
  std::optional<std::string> execute(const std::string& database, const std::string& sql) const {
    PGconn* conn = PQconnectdb(url(database).c_str());
    std::optional<std::string> answer;
    if (PQstatus(conn) == CONNECTION_OK) {
      PGresult* result = PQexec(conn, sql.c_str());
      const auto status = PQresultStatus(result);
      if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
        answer = (status == PGRES_TUPLES_OK && PQntuples(result) > 0) ? std::string(PQgetvalue(result, 0, 0)) : "";
      } else {
        last_error_ = PQresultErrorMessage(result);
      }
      PQclear(result);
    } else {
      last_error_ = PQerrorMessage(conn);
    }
    PQfinish(conn);
    return answer;
  }
  const std::string& last_error() const { return last_error_; }
  std::filesystem::path data_folder() const { return root_ / "data"; }

  // Starts the server on its folder and waits until it takes connections.
  bool start() {
    if (pid_ > 0) return true;
    pid_ = spawn({std::string(kBin) + "/postgres", "-D", (root_ / "data").string(), "-k", (root_ / "run").string(),
                  "-c", "listen_addresses=", "-c", "fsync=off", "-c", "synchronous_commit=off", "-c",
                  "full_page_writes=off", "-c", "max_connections=300"},
                 root_ / "postgres.log");
    if (pid_ <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (PQping(url("postgres").c_str()) == PQPING_OK) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return false;
  }
  // Stops it at once (an outage), dropping every connection.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);  // fast shutdown: clients are cut off
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  bool init() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestro-postgres-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return false;
    root_ = pattern;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                            std::filesystem::perms::others_exec);
    if (::geteuid() == 0) {
      const passwd* user = ::getpwnam("nobody");
      if (!user) return false;
      uid_ = user->pw_uid;
      gid_ = user->pw_gid;
    }
    for (const char* sub : {"data", "run"}) {
      std::filesystem::create_directory(root_ / sub);
      if (uid_ && ::chown((root_ / sub).c_str(), *uid_, *gid_) != 0) return false;
    }
    const pid_t pid = spawn({std::string(kBin) + "/initdb", "-D", (root_ / "data").string(), "-U", "kestro",
                             "--auth=trust", "--no-sync", "-E", "UTF8", "--locale=C"},
                            root_ / "initdb.log");
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Runs argv as the unprivileged user with its output in log.
  pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& log) const {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) return -1;
    if (uid_) (void)::fchown(out, *uid_, *gid_);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      if (uid_ && (::setgroups(0, nullptr) != 0 || ::setgid(*gid_) != 0 || ::setuid(*uid_) != 0)) ::_exit(126);
      ::chdir(root_.c_str());
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out);
    return pid;
  }

  std::filesystem::path root_;
  std::optional<uid_t> uid_;
  std::optional<gid_t> gid_;
  pid_t pid_ = -1;
  mutable std::string last_error_;
};

}  // namespace kestro::server::testing
