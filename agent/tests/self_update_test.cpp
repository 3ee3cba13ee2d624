// The service's self-update against a loopback HTTPS feed (a test CA given to the client)
// with keys and signatures made by the minisign tool.

#include "agent/self_update.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "agent/service.hpp"

// Runs the update check end to end against a small HTTPS server on the loopback address, with a
// throwaway CA, server certificate and two signing keys made for each fixture test. A test
// publishes program bytes and gets back their signature, writes a feed that names version, address
// and signature, then calls the check and looks at the install folder. The options shared by the
// fixture carry the trusted key, the CA and the limits, and tests change them to provoke failures.
// Certificates must exist before the server starts, and addresses can be built only once its port
// is known.
extern char** environ;

#include "common/tests/test_files.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;

using testing::slurp;
using testing::spit;
constexpr auto q = testing::shell_quoted;

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The length macro counts the terminating zero that sodium writes, which is dropped here: 3
  // bytes need 4 characters, the macro gives 5, and 4 remain.
  out.resize(out.size() - 1);
  return out;
}

TEST(VersionRule, ComparesNumberByNumber) {
  struct Case {
    const char* offered;
    bool newer;
  };
  for (const Case& c : {Case{"0.13.0.0", true}, Case{"0.13", false}, Case{"", false}, Case{"0.13.x", false},
                        Case{"1", true}, Case{"0.13.1", true}, Case{"0.14.0", true}, Case{"0.13.0", false},
                        Case{"0.12.9", false}, Case{"+0.+14", true}, Case{"0.99999999999.0", false}}) {
    EXPECT_EQ(version_newer(parse_version(c.offered), parse_version("0.13.0")), c.newer) << c.offered;
  }
  // The empty part after the last dot still counts, as 0.
  EXPECT_EQ(parse_version("1.2."), (std::vector<std::uint32_t>{1, 2, 0}));
  EXPECT_EQ(parse_version("4294967295.4294967296"), (std::vector<std::uint32_t>{4294967295u, 0}));
  // The version is taken from the signature's trusted comment; a comment without one gives an
  // empty string, which the check later refuses.
  EXPECT_EQ(signed_version("timestamp:1700000000\tfile:kestro version:0.14.0"), "0.14.0");
  EXPECT_EQ(signed_version("timestamp:1700000000"), "");
}

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    char pattern[] = "/tmp/kestro-update-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "www");
    fs::create_directories(dir_ / "install");
    // The server is started with the certificate files made here, and url() needs the port that
    // start_server() reads, so this order must stay.
    make_certificates();
    make_key("a");
    make_key("b");
    start_server();
    spit(installed(), "the installed program");
    ::chmod(installed().c_str(), 0755);
    options_.feed_url = url("latest.json");
    // The option takes the whole .pub file in base64, comment line included, not just the key line
    // inside it. Only key a is trusted; key b exists to sign wrongly.
    options_.public_key = base64(slurp(dir_ / "a.pub"));
    options_.ca_file = dir_ / "ca.pem";
    // Short, so that the stalled download case ends within seconds.
    options_.stall_timeout = std::chrono::seconds(2);
  }
  void TearDown() override {
    // The guard matters: with server_ still -1, kill would signal every process the test may
    // signal.
    if (server_ > 0) {
      ::close(server_stdin_);
      ::kill(server_, SIGKILL);
      ::waitpid(server_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  // The command goes through the shell, so paths in it are quoted with q. Its output is dropped; a
  // failure shows the command itself.
  void run(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; }

  void make_certificates() {
    const fs::path d = dir_;
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=kestro-test-ca"
        " -keyout " +
        q(d / "ca.key") + " -out " + q(d / "ca.pem"));
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -keyout " +
        q(d / "server.key") + " -out " + q(d / "server.csr"));
    // The client connects to an IP address, which is matched against the alternative names of the
    // certificate, so the common name alone would not do.
    spit(d / "ext", "subjectAltName=IP:127.0.0.1\n");
    run("openssl x509 -req -days 2 -in " + q(d / "server.csr") + " -CA " + q(d / "ca.pem") + " -CAkey " +
        q(d / "ca.key") + " -CAcreateserial -extfile " + q(d / "ext") + " -out " + q(d / "server.pem"));
  }

  void make_key(const std::string& name) {
    // -W makes a key without a password, so that signing later asks nothing.
    run("minisign -G -f -W -p " + q(dir_ / (name + ".pub")) + " -s " + q(dir_ / (name + ".key")));
  }

  void start_server() {
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by adddup2 as
    // its stdin and stdout stay open, because dup2 clears that flag.
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = std::string(std::getenv("KESTRO_SOURCE_DIR")) + "/agent/tests/feed_server.py";
    std::vector<std::string> args = {"/usr/bin/python3", script, (dir_ / "www").string(),
                                     (dir_ / "server.pem").string(), (dir_ / "server.key").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&server_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The write end stays open for as long as the server is wanted and is closed in TearDown.
    server_stdin_ = in[1];
    // The server's first output line is its port. The parent has closed its own copy of the write
    // end, so if the server dies early the read ends instead of blocking, the line stays empty,
    // atoi gives 0 and the assertion below fires.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
    ASSERT_GT(port_, 0) << "the feed server did not start";
  }

  std::string url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(port_) + "/" + path; }
  fs::path installed() { return dir_ / "install" / "kestro"; }

  // Publishes bytes as the new program, signed with key by minisign, with that trusted
  // comment; returns the feed entry's signature value.
  std::string publish(const std::string& bytes, const std::string& key, const std::string& comment,
                      bool legacy = false) {
    spit(dir_ / "www" / "kestro-new", bytes);
    const fs::path sig = dir_ / "kestro-new.minisig";
    // The signature file is written outside www, so the client can get it only through the feed.
    // The comment stands in single quotes for the shell and must not contain one itself.
    std::system(("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + q(dir_ / (key + ".key")) + " -m " +
                 q(dir_ / "www" / "kestro-new") + " -x " + q(sig) + " -t '" + comment + "' >/dev/null 2>&1")
                    .c_str());
    return base64(slurp(sig));
  }

  void feed(const std::string& version, const std::string& file_url, const std::string& signature) {
    // The text is joined without escaping, so the arguments must hold no quotes or backslashes.
    // The Windows entry has values that are no address or signature: an update can succeed only if
    // the Linux entry is picked.
    spit(dir_ / "www" / "latest.json",
         "{\"version\":\"" + version + "\",\"notes\":\"\",\"platforms\":{\"linux-x86_64\":{\"url\":\"" + file_url +
             "\",\"signature\":\"" + signature + "\"},\"windows-x86_64-exe\":{\"url\":\"x\",\"signature\":\"y\"}}}");
  }

  // Besides the program's bytes this checks that no kestro.old appeared, which a swap would have
  // left behind.
  void expect_untouched() {
    EXPECT_EQ(slurp(installed()), "the installed program");
    EXPECT_FALSE(fs::exists(dir_ / "install" / "kestro.old"));
  }

  fs::path dir_;
  pid_t server_ = -1;
  int server_stdin_ = -1;
  int port_ = 0;
  UpdateOptions options_;
};

TEST_F(SelfUpdate, AGoodSignatureSwapsTheProgramKeepingTheOldOne) {
  const std::string program(200'000, 'N');
  feed("0.14.0", url("kestro-new"), publish(program, "a", "timestamp:1 version:0.14.0"));
  auto outcome = service_update_check(dir_ / "install", "0.13.0", options_);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(*outcome, UpdateOutcome(UpdateInstalled{"0.14.0"}));
  EXPECT_EQ(slurp(installed()), program);
  EXPECT_EQ(slurp(dir_ / "install" / "kestro.old"), "the installed program");
  EXPECT_FALSE(fs::exists(dir_ / "install" / "kestro.new"));
  struct stat st{};
  ASSERT_EQ(::stat(installed().c_str(), &st), 0);
  // A downloaded file is not executable by itself, so the swap has to give it the mode a program
  // needs.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(SelfUpdate, AnythingButAGoodNewerSignedBuildLeavesTheProgramAlone) {
  const std::string program = "new program bytes";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    // With a text the check must fail with an error containing it; with nullptr it must succeed
    // and report NoUpdate. An older or equal version or a missing entry is thus a normal answer,
    // not a failure.
    const char* error;  // a part of the error text; none: no update
  };
  const std::vector<Case> cases = {
      {"bad signature",
       [&] {
         // publish() also writes kestro-new, so the real program must be put there afterwards.
         // That leaves a valid signature by the trusted key over other bytes.
         auto sig = publish("other bytes", "a", "version:0.14.0");
         spit(dir_ / "www" / "kestro-new", program);
         feed("0.14.0", url("kestro-new"), sig);
       },
       "does not match"},
      {"wrong key", [&] { feed("0.14.0", url("kestro-new"), publish(program, "b", "version:0.14.0")); }, "another key"},
      {"legacy signature", [&] { feed("0.14.0", url("kestro-new"), publish(program, "a", "version:0.14.0", true)); },
       "legacy"},
      {"older version", [&] { feed("0.12.0", url("kestro-new"), publish(program, "a", "version:0.12.0")); }, nullptr},
      {"equal version", [&] { feed("0.13.0", url("kestro-new"), publish(program, "a", "version:0.13.0")); }, nullptr},
      {"an old signed build replayed as new",
       [&] { feed("0.14.0", url("kestro-new"), publish(program, "a", "timestamp:1 version:0.12.0")); },
       "vouches for version \"0.12.0\""},
      {"a signature that names no version",
       [&] { feed("0.14.0", url("kestro-new"), publish(program, "a", "timestamp:1")); }, "vouches for version \"\""},
      {"oversized download",
       [&] {
         // The limit is 1000 bytes and the file has 5000, correctly signed, so size alone is what
         // stops it.
         options_.max_download_bytes = 1000;
         feed("0.14.0", url("kestro-new"), publish(std::string(5000, 'x'), "a", "version:0.14.0"));
       },
       "larger than 1000 bytes"},
      {"stalled download", [&] { feed("0.14.0", url("stall/kestro-new"), publish(program, "a", "version:0.14.0")); },
       "too slow"},
      {"plain http download",
       [&] {
         feed("0.14.0", "http://127.0.0.1:" + std::to_string(port_) + "/kestro-new",
              publish(program, "a", "version:0.14.0"));
       },
       "not an https address"},
      {"no entry for this platform",
       [&] { spit(dir_ / "www" / "latest.json", R"({"version":"0.14.0","platforms":{"windows-x86_64-exe":{}}})"); },
       nullptr},
      {"no signature",
       [&] {
         spit(dir_ / "www" / "latest.json",
              R"({"version":"0.14.0","platforms":{"linux-x86_64":{"url":"https://127.0.0.1:1/x"}}})");
       },
       nullptr},
      {"a feed that is not JSON", [&] { spit(dir_ / "www" / "latest.json", "{\"version\":"); },
       "unreadable update feed"},
      {"a feed over plain http", [&] { options_.feed_url = "http://127.0.0.1:1/latest.json"; },
       "must be an https address"},
      {"an unknown CA",
       [&] {
         // Without the test CA the server's certificate has no known issuer, and the connection
         // fails before the feed is read.
         options_.ca_file.clear();
         feed("0.14.0", url("kestro-new"), publish(program, "a", "version:0.14.0"));
       },
       "certificate"},
  };
  // Some cases change options_, so each starts again from this copy. The prepare functions run one
  // at a time in the loop below, since they overwrite the same published files.
  const UpdateOptions defaults = options_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    options_ = defaults;
    c.prepare();
    auto outcome = service_update_check(dir_ / "install", "0.13.0", options_);
    if (c.error) {
      ASSERT_FALSE(outcome);
      EXPECT_NE(outcome.error().to_string().find(c.error), std::string::npos) << outcome.error().to_string();
    } else {
      ASSERT_TRUE(outcome) << outcome.error().to_string();
      EXPECT_EQ(*outcome, UpdateOutcome(NoUpdate{}));
    }
    expect_untouched();
  }
}

TEST_F(SelfUpdate, AFeedWithByteOrderMarksReadsAndAnUnreadableOneSaysSo) {
  const std::string program = "bom build";
  const std::string sig = publish(program, "a", "version:0.14.0");
  feed("0.14.0", url("kestro-new"), sig);
  // Two marks in a row, so removing just the first would leave text that does not parse as JSON.
  spit(dir_ / "www" / "latest.json", "\xEF\xBB\xBF\xEF\xBB\xBF" + slurp(dir_ / "www" / "latest.json"));
  auto outcome = service_update_check(dir_ / "install", "0.13.0", options_);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(slurp(installed()), program);

  // The feed is far longer than 10 bytes, so this time reading stops at the limit.
  options_.max_feed_bytes = 10;
  auto unreadable = service_update_check(dir_ / "install", "0.13.0", options_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().to_string(), "unreadable update feed");
}

// The service loop: an update that replaced the program ends the process with code 1,
// after logging it; the next start removes the old copy.
TEST_F(SelfUpdate, TheServiceExitsWithCodeOneAfterAnUpdate) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
  const std::string program = "service update";
  feed("0.14.0", url("kestro-new"), publish(program, "a", "version:0.14.0"));
  ServiceOptions options;
  options.paths = service_paths(dir_ / "root");
  fs::create_directories(options.paths.data_dir);
  fs::create_directories(options.paths.install_dir);
  // The service works on its own root, apart from the fixture's install folder, so it needs a copy
  // of the program to replace.
  fs::copy_file(installed(), options.paths.executable());
  options.agent_program = "/bin/false";
  options.update = options_;
  options.first_update_delay = std::chrono::milliseconds(0);
  options.handle_signals = false;
  int exit_code = -1;
  // Recording the code instead of exiting keeps the test process alive; run_service then returns
  // normally and the files can be checked.
  options.exit_process = [&](int code) { exit_code = code; };
  ASSERT_TRUE(run_service(options));
  EXPECT_EQ(exit_code, 1);
  EXPECT_EQ(slurp(options.paths.executable()), program);
  const std::string log = slurp(options.paths.service_log());
  EXPECT_NE(log.find("service v0.13.0 started"), std::string::npos) << log;
  EXPECT_NE(log.find("updated to 0.14.0\n"), std::string::npos) << log;
  EXPECT_NE(log.rfind("updated; restarting\n"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(options.paths.old_executable()));

  // The flag is set before the run, so the service does its startup cleanup and ends. The feed
  // still offers 0.14.0, and another update would leave a new old copy behind.
  std::atomic<bool> stop{true};
  options.stop = &stop;
  ASSERT_TRUE(run_service(options));
  EXPECT_FALSE(fs::exists(options.paths.old_executable()));
}

}  // namespace
}  // namespace kestro
