// Installing the service into a temporary root, with a systemctl stand-in on PATH that
// records how it is called; the unit file is checked by systemd-analyze.

#include "agent/service_install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "common/tests/test_files.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;

using testing::slurp;
using testing::spit;

// Installs and removes the service under a temporary root, then checks the files, their modes and
// the systemctl calls made. A script named systemctl, put first on PATH, appends its arguments to
// a record and fails while a file named fail exists. Reading the record with calls() also clears
// it, so each check sees just the calls since the previous one. Modes are read without following
// links, and a missing file gives 0. PATH is changed for the whole process and put back in
// teardown.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class ServiceInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestro-install-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "user");
    // Records each call as one line; fails when told to.
    spit(dir_ / "bin" / "systemctl",
         "#!/bin/sh\n"
         "echo \"$*\" >> \"" +
             (dir_ / "calls").string() +
             "\"\n"
             "if [ -e \"" +
             (dir_ / "fail").string() +
             "\" ]; then echo 'Unit failed.' >&2; exit 1; fi\n"
             "exit 0\n");
    ::chmod((dir_ / "bin" / "systemctl").c_str(), 0755);
    // The old value stays behind the script's folder on PATH, because the shell and
    // systemd-analyze must still be found.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);

    options_.paths = service_paths(dir_ / "root");
    options_.program = "/proc/self/exe";
    // The test's own executable is the program to install; the link is resolved so that the option
    // names a regular file.
    options_.program = fs::read_symlink("/proc/self/exe");
    options_.user_data_dir = dir_ / "user";
    options_.user_uid = ::getuid();
    spit(dir_ / "user" / "device_id", "123456789");
    spit(dir_ / "user" / "device_key", std::string(64, 'a'));
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }

  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "calls");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Removing the record makes the next call start empty; with no record the stream fails to open
    // and the list is empty.
    fs::remove(dir_ / "calls");
    return lines;
  }

  fs::path dir_;
  std::string old_path_;
  InstallOptions options_;
};

TEST_F(ServiceInstall, InstallsPreparesTheFoldersAndStartsTheUnit) {
  const ServicePaths& p = options_.paths;
  fs::create_directories(p.data_dir);
  spit(p.data_dir / "host.json", "{}");
  // A data folder with files in it does not make an installed service. The record below holds no
  // is-enabled line, so without an installation systemd is not even asked.
  EXPECT_FALSE(service_installed(p));
  ASSERT_TRUE(install_service(options_));
  EXPECT_EQ(calls(), (std::vector<std::string>{"daemon-reload", "enable --now kestro.service"}));

  EXPECT_EQ(slurp(p.executable()), slurp(options_.program));
  EXPECT_EQ(mode_of(p.executable()), 0755u);
  EXPECT_EQ(mode_of(p.data_dir), 0700u);
  EXPECT_EQ(slurp(p.data_dir / "device_id"), "123456789");
  EXPECT_EQ(slurp(p.data_dir / "device_key"), std::string(64, 'a'));
  EXPECT_EQ(mode_of(p.data_dir / "device_key"), 0600u);
  // Settings left over from before are cleared by a fresh installation, while the user's identity
  // files are copied in.
  EXPECT_FALSE(fs::exists(p.data_dir / "host.json"));
  EXPECT_EQ(mode_of(p.unit_file), 0644u);

  const std::string unit = slurp(p.unit_file);
  for (const std::string& line :
       {std::string("Type=notify\n"), "ExecStart=" + p.executable().string() + " --service\n",
        std::string("Restart=on-failure\n"), std::string("NoNewPrivileges=yes\n"),
        std::string("WantedBy=multi-user.target\n"), "Environment=\"KESTRO_SERVICE_ROOT=" + p.root.string() + "\"\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
  }
  // The output goes to a file, so that a failure can show what systemd-analyze complained about.
  const std::string verify =
      "systemd-analyze verify '" + p.unit_file.string() + "' >'" + (dir_ / "verify.log").string() + "' 2>&1";
  EXPECT_EQ(std::system(verify.c_str()), 0) << slurp(dir_ / "verify.log");

  EXPECT_TRUE(service_installed(p));
  EXPECT_EQ(calls(), (std::vector<std::string>{"is-enabled --quiet kestro.service"}));
  // A unit that systemd does not report enabled is no installed service.
  spit(dir_ / "fail", "");
  EXPECT_FALSE(service_installed(p));
}

TEST_F(ServiceInstall, InstallingAgainRemovesTheFirstAndRemovalLeavesNothing) {
  const ServicePaths& p = options_.paths;
  ASSERT_TRUE(install_service(options_));
  // Drops the calls of the first installation, so that the list below covers the second alone.
  calls();
  spit(p.data_dir / "host.log", "1 old line\n");
  ASSERT_TRUE(install_service(options_));
  // The first three calls find and remove the earlier service, the last two set up the new one.
  // Hence daemon-reload twice in a row: once after the old unit is gone, once after the new one is
  // written.
  EXPECT_EQ(calls(), (std::vector<std::string>{"is-enabled --quiet kestro.service", "disable --now kestro.service",
                                               "daemon-reload", "daemon-reload", "enable --now kestro.service"}));
  EXPECT_FALSE(fs::exists(p.data_dir / "host.log"));

  // The script starts no service, so the run folder and a socket's leftover file are made by hand
  // for the removal to clear.
  fs::create_directories(p.run_dir);
  spit(p.run_dir / "KestroHost-c1", "");
  ASSERT_TRUE(uninstall_service(options_));
  EXPECT_EQ(calls(), (std::vector<std::string>{"disable --now kestro.service", "daemon-reload"}));
  for (const fs::path& gone : {p.install_dir, p.data_dir, p.unit_file, p.run_dir}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  EXPECT_FALSE(service_installed(p));
  // Removing what is not there succeeds and asks systemd nothing.
  ASSERT_TRUE(uninstall_service(options_));
  EXPECT_TRUE(calls().empty());
}

TEST_F(ServiceInstall, FailuresAreReportedAndForeignIdentityFilesRefused) {
  spit(dir_ / "fail", "");
  auto failed = install_service(options_);
  ASSERT_FALSE(failed);
  // The message joins the arguments, the exit code and what the script wrote to stderr.
  EXPECT_EQ(failed.error().to_string(), "systemctl daemon-reload ended with exit code 1: Unit failed.");
  fs::remove(dir_ / "fail");

  // A link in the user's folder must not make root copy another file.
  fs::remove(dir_ / "user" / "device_key");
  fs::create_symlink("/etc/shadow", dir_ / "user" / "device_key");
  auto linked = install_service(options_);
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().to_string().find("device_key"), std::string::npos) << linked.error().to_string();

  // No identity yet: the agent makes one later.
  ASSERT_TRUE(uninstall_service(options_));
  // This removes the link itself, not the file it points to.
  fs::remove(dir_ / "user" / "device_key");
  fs::remove(dir_ / "user" / "device_id");
  ASSERT_TRUE(install_service(options_));
  // Missing identity files are no error, unlike the link above: the installation succeeds and
  // creates none.
  EXPECT_FALSE(fs::exists(options_.paths.data_dir / "device_id"));
}

}  // namespace
}  // namespace kestro
