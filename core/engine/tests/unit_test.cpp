// Identity files, the data folder, random texts, authentication and the small readers.

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "engine/engine_state.hpp"
#include "engine/signal_socket.hpp"
#include "harness.hpp"

namespace kestro::test {
namespace {

// Calls the engine's building blocks directly and compares their results, mostly from tables of
// inputs; no server takes part and no engine gets to run. Identity tests work on real files in a
// TempDir of their own, and tests that change the environment put it back through EnvGuard. The
// authentication tests pass the time in as an argument, so a lock-out can be stepped to the
// nanosecond without waiting. `authenticate` changes the AccessState it is given, so the order of
// calls within such a test is part of what is tested.
bool all_in(std::string_view text, std::string_view alphabet) {
  return std::all_of(text.begin(), text.end(), [&](char c) { return alphabet.find(c) != std::string_view::npos; });
}

TEST(RandomTexts, LengthsAndAlphabets) {
  EXPECT_EQ(random_hex(0), "");
  EXPECT_EQ(random_password(0), "");
  // The argument of `random_hex` counts bytes, each giving two digits, whereas `random_password`
  // counts characters.
  EXPECT_EQ(random_hex(16).size(), 32u);
  EXPECT_EQ(random_hex(32).size(), 64u);
  EXPECT_TRUE(all_in(random_hex(64), "0123456789abcdef"));
  auto pw = new_session_password();
  EXPECT_EQ(pw.size(), 8u);
  EXPECT_TRUE(all_in(pw, kPasswordAlphabet));
  EXPECT_EQ(kPasswordAlphabet.size(), 31u);
  // Every character of the alphabet turns up in a long draw; none outside it does.
  auto long_pw = random_password(4000);
  EXPECT_TRUE(all_in(long_pw, kPasswordAlphabet));
  // With an even draw each of the 31 characters is expected about 129 times in 4000, so a missing
  // one means a faulty draw, not bad luck.
  EXPECT_EQ(std::set<char>(long_pw.begin(), long_pw.end()).size(), 31u);
  EXPECT_NE(random_hex(32), random_hex(32));
}

// A generator that allowed a leading zero would produce one in about every tenth ID. A single draw
// would usually miss that; 2000 draws will not.
TEST(RandomTexts, DeviceIdsAreNineDigitsWithoutLeadingZero) {
  for (int i = 0; i < 2000; ++i) {
    auto id = random_device_id();
    ASSERT_EQ(id.size(), 9u);
    ASSERT_TRUE(all_in(id, "0123456789"));
    ASSERT_NE(id[0], '0');
  }
}

// Remembers the named variables and restores them on destruction, which also covers a test left
// early by a failed ASSERT. The environment belongs to the whole process, so a value left behind
// would reach later tests.
struct EnvGuard {
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (auto& n : names_) {
      const char* v = std::getenv(n.c_str());
      // Copied into a string at once, because the pointer from getenv may become invalid when the
      // variable is set again.
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      // Unset and empty are restored as different states, since `data_dir` treats them
      // differently.
      if (saved_[i])
        ::setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      else
        ::unsetenv(names_[i].c_str());
    }
  }
  std::vector<std::string> names_;
  // Parallel to `names_` by index; nullopt means the variable was not set.
  std::vector<std::optional<std::string>> saved_;
};

// The order of precedence is KESTRO_DATA_DIR, then an absolute XDG_CONFIG_HOME, then HOME. The
// steps build on each other: each one changes a single variable and keeps the rest.
TEST(DataDir, Rules) {
  EnvGuard guard({"KESTRO_DATA_DIR", "XDG_CONFIG_HOME", "HOME"});
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  ::setenv("KESTRO_DATA_DIR", "/srv/kestro data", 1);
  EXPECT_EQ(data_dir(), "/srv/kestro data");
  ::setenv("KESTRO_DATA_DIR", "", 1);
  // Set but empty still wins over the other variables and gives an empty path; only unsetting it
  // opens the way to the fallbacks.
  EXPECT_EQ(data_dir(), "");
  ::unsetenv("KESTRO_DATA_DIR");
  // The fallbacks append a folder of the engine's own, while KESTRO_DATA_DIR is taken as it
  // stands.
  EXPECT_EQ(data_dir(), "/cfg/kestro");
  ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // not absolute: ignored
  EXPECT_EQ(data_dir(), "/home/someone/.config/kestro");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(data_dir(), "/home/someone/.config/kestro");
}

// One stored file content and its fate, used for both identity files. If `kept` is false,
// `expected` is not read and a fresh value must replace the content.
struct IdCase {
  std::string stored;
  bool kept;
  std::string expected;  // when kept
};

TEST(Identity, DeviceIdFileRules) {
  // Nine ASCII digits must remain after trimming. A leading zero is accepted from a file although
  // generated IDs never have one. The literal with the broken byte is split in two because a hex
  // escape would otherwise swallow the digits that follow it.
  const std::vector<IdCase> cases = {
      {"123456789\n", true, "123456789"},
      {"  \t123456789 \r\n", true, "123456789"},
      {"012345678", true, "012345678"},
      {"\u3000123456789\u00a0", true, "123456789"},  // Unicode white space is trimmed too
      {"12345678", false, ""},
      {"1234567890", false, ""},
      {"12345678a", false, ""},
      {"\uff11\uff12\uff13\uff14\uff15\uff16\uff17\uff18\uff19", false, ""},  // full-width digits
      {"", false, ""},
      {"1234\xff"
       "5678",
       false, ""},  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    TempDir dir;
    write_file(dir.path / "device_id", c.stored);
    auto id = load_or_create_identity(dir.path);
    ASSERT_TRUE(id) << id.error().to_string();
    if (c.kept) {
      EXPECT_EQ(id->device_id, c.expected);
      // Trimming affects only the value in memory; the white space stays in the file.
      EXPECT_EQ(read_file(dir.path / "device_id"), c.stored);  // not rewritten
    } else {
      EXPECT_EQ(id->device_id.size(), 9u);
      EXPECT_NE(id->device_id[0], '0');
      EXPECT_EQ(read_file(dir.path / "device_id"), id->device_id);  // bare digits, no line end
    }
  }
}

// A stored key is judged by its size, 64 bytes after trimming, and by being valid UTF-8. It need
// not be hex, although newly made keys are.
TEST(Identity, DeviceKeyFileRules) {
  // 62 ASCII bytes plus one two-byte character make 64 bytes but only 63 characters, so counting
  // characters would wrongly reject this key.
  const std::string any64 = std::string(62, '#') + "\xc3\xa9";  // 64 bytes, not hex
  const std::vector<IdCase> cases = {
      {any64, true, any64},
      {" " + any64 + "\n", true, any64},
      {std::string(63, 'a'), false, ""},
      {std::string(65, 'a'), false, ""},
      {std::string(63, 'a') + "\xff", false, ""},  // 64 bytes but not UTF-8
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    TempDir dir;
    // A valid ID is put in place first, to show that an unusable key is replaced without touching
    // the ID.
    write_file(dir.path / "device_id", "987654321");
    write_file(dir.path / "device_key", c.stored);
    auto id = load_or_create_identity(dir.path);
    ASSERT_TRUE(id) << id.error().to_string();
    EXPECT_EQ(id->device_id, "987654321");
    if (c.kept) {
      EXPECT_EQ(id->device_key, c.expected);
      EXPECT_EQ(read_file(dir.path / "device_key"), c.stored);
    } else {
      EXPECT_EQ(id->device_key.size(), 64u);
      EXPECT_TRUE(all_in(id->device_key, "0123456789abcdef"));
      EXPECT_EQ(read_file(dir.path / "device_key"), id->device_key);
    }
  }
}

TEST(Identity, NewFolderAndFilesArePrivate) {
  TempDir dir;
  // Two missing levels, so that the intermediate folder is checked for private permissions as well
  // as the last one.
  auto nested = dir.path / "a" / "b";
  auto id = load_or_create_identity(nested);
  ASSERT_TRUE(id) << id.error().to_string();
  struct stat st;
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  // The mask removes the file type bits that `st_mode` also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir.path / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (auto name : {"device_id", "device_key"}) {
    ASSERT_EQ(::stat((nested / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  // No temporary files are left behind.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(nested)) ++entries;
  // Just device_id and device_key; a leftover from writing them would raise the count.
  EXPECT_EQ(entries, 2);
  // A second start reads the same identity.
  auto again = load_or_create_identity(nested);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->device_id, id->device_id);
  EXPECT_EQ(again->device_key, id->device_key);
}

TEST(Identity, UnwritableFolderFails) {
  TempDir dir;
  write_file(dir.path / "file", "x");
  // A regular file in the middle of the path makes creation fail for any user, whereas a folder
  // without write permission would not stop root.
  auto id = load_or_create_identity(dir.path / "file" / "sub");
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().to_string().find("Not a directory (os error 20)"), std::string::npos) << id.error().to_string();
}

TEST(Identity, UnreadableFileThatCannotBeReplacedFails) {
  TempDir dir;
  std::filesystem::create_directory(dir.path / "device_id");  // cannot be read, nor renamed over
  std::filesystem::create_directory(dir.path / "device_id" / "x");
  EXPECT_FALSE(load_or_create_identity(dir.path));
}

// The identity is loaded before anything is spawned, so a bad folder comes back to the caller as
// an error, not later as an event.
TEST(Identity, StartEngineFailsAndStartsNothingOnAnUnwritableFolder) {
  TempDir dir;
  write_file(dir.path / "file", "x");
  EnvGuard guard({"KESTRO_DATA_DIR"});
  ::setenv("KESTRO_DATA_DIR", (dir.path / "file" / "sub").c_str(), 1);
  asio::io_context ioc;
  auto events = std::make_shared<EngineEventChannel>(ioc, kUnbounded);
  EngineConfig config;
  config.server = "ws://127.0.0.1:1/ws";
  auto handle = start_engine(std::move(config), events, ioc.get_executor());
  ASSERT_FALSE(handle);
  // Nothing was spawned: the context has no work at all.
  EXPECT_EQ(ioc.poll(), 0u);
}

// The hash covers the plain concatenation of salt and password, with no separator: "ab" + "c" and
// "" + "abc" are the same input. The result is lower-case hex. Changing either would make hashes
// that are already stored stop matching.
TEST(Auth, HashIsSha256OfSaltThenPassword) {
  EXPECT_EQ(hash_unattended_password("", "abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
  EXPECT_EQ(hash_unattended_password("ab", "c"), hash_unattended_password("", "abc"));
  EXPECT_EQ(hash_unattended_password("", ""), "e3b021cf675f0899c37facfd21ee4521f41936ef885fcc8988be15649731e707");
}

TEST(Auth, PermissionsText) {
  struct Row {
    Permissions p;
    const char* text;
  };
  // All eight combinations. The first flag picks the base text, "control" or "view only"; files
  // and clipboard are appended in that fixed order.
  const Row rows[] = {{{false, false, false}, "view only"},       {{false, false, true}, "view only, clipboard"},
                      {{false, true, false}, "view only, files"}, {{false, true, true}, "view only, files, clipboard"},
                      {{true, false, false}, "control"},          {{true, false, true}, "control, clipboard"},
                      {{true, true, false}, "control, files"},    {{true, true, true}, "control, files, clipboard"}};
  for (const auto& r : rows) EXPECT_EQ(permissions_text(r.p), r.text);
}

// Builds a state with no failures and no lock. The salt stored with the secret has to be the one
// the hash was made with, or the unattended password could never match.
AccessState access(std::string password, std::optional<std::string> unattended_password = std::nullopt) {
  AccessState s;
  s.password = std::move(password);
  if (unattended_password)
    s.unattended = UnattendedSecret{"00ff", hash_unattended_password("00ff", *unattended_password)};
  return s;
}

// True only if the request was accepted and in the expected way, so a refusal fails the check
// whichever flag is passed.
bool accepted(const AuthOutcome& o, bool unattended) {
  auto* a = std::get_if<auth::Accepted>(&o);
  return a && a->unattended == unattended;
}
// An accepted outcome gives an empty string, so a comparison with one of the refusal texts then
// fails normally.
std::string refused(const AuthOutcome& o) {
  auto* r = std::get_if<auth::Refused>(&o);
  return r ? r->message : "";
}

// Eight failures in all, but never five in a row: the success after the fourth sets the count back
// to zero, so neither a lock nor a rotation follows.
TEST(Auth, FourFailuresThenSuccessResetsTheCount) {
  auto s = access("abcd2345");
  auto t = MonotonicClock::now();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(refused(authenticate(s, "wrong", t)), kInvalidPassword);
  EXPECT_EQ(s.failed_attempts, 4u);
  EXPECT_TRUE(accepted(authenticate(s, "abcd2345", t), false));
  EXPECT_EQ(s.failed_attempts, 0u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(refused(authenticate(s, "wrong", t)), kInvalidPassword);
  EXPECT_FALSE(s.locked_until);
  EXPECT_EQ(s.password, "abcd2345");
}

TEST(Auth, FifthFailureLocksForSixtySecondsAndRotates) {
  auto s = access("abcd2345", "open sesame");
  auto t0 = MonotonicClock::now();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(refused(authenticate(s, "", t0)), kInvalidPassword);  // empty counts
  EXPECT_EQ(refused(authenticate(s, "wrong", t0)), kInvalidPassword);  // the fifth answers the same
  ASSERT_TRUE(s.locked_until);
  // Setting the lock also clears the count, so five new failures are needed after it for the next
  // one.
  EXPECT_EQ(s.failed_attempts, 0u);
  const std::string rotated = s.password;
  EXPECT_NE(rotated, "abcd2345");
  EXPECT_EQ(rotated.size(), 8u);
  EXPECT_TRUE(all_in(rotated, kPasswordAlphabet));
  // While locked even the right passwords are refused, and nothing is counted.
  auto t = t0 + std::chrono::seconds(59);
  EXPECT_EQ(refused(authenticate(s, rotated, t)), kLockedOut);
  EXPECT_EQ(refused(authenticate(s, "open sesame", t)), kLockedOut);
  // One nanosecond before the end still counts as locked; together with the check at exactly 60 s
  // this pins the boundary.
  EXPECT_EQ(refused(authenticate(s, "wrong", t0 + std::chrono::seconds(60) - std::chrono::nanoseconds(1))), kLockedOut);
  EXPECT_EQ(s.failed_attempts, 0u);
  // Exactly 60 s later the request is checked normally.
  auto t60 = t0 + std::chrono::seconds(60);
  EXPECT_EQ(refused(authenticate(s, "abcd2345", t60)), kInvalidPassword);  // the old one is dead
  EXPECT_FALSE(s.locked_until);
  // This failure is the first of a new count, and the expired lock was cleared while handling it.
  EXPECT_EQ(s.failed_attempts, 1u);
  EXPECT_TRUE(accepted(authenticate(s, rotated, t60), false));
  EXPECT_TRUE(accepted(authenticate(s, "open sesame", t60), true));
}

// Passwords must match in full and in case; a prefix or an extra character is an ordinary failure.
TEST(Auth, MatchingRules) {
  auto t = MonotonicClock::now();
  {
    auto s = access("abcd2345");
    EXPECT_EQ(refused(authenticate(s, "abcd234", t)), kInvalidPassword);
    EXPECT_EQ(refused(authenticate(s, "abcd23456", t)), kInvalidPassword);
    EXPECT_EQ(refused(authenticate(s, "ABCD2345", t)), kInvalidPassword);
  }
  {
    // A stored hash in uppercase digits never matches.
    auto s = access("abcd2345");
    std::string upper = hash_unattended_password("00ff", "pw");
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    s.unattended = UnattendedSecret{"00ff", upper};
    EXPECT_EQ(refused(authenticate(s, "pw", t)), kInvalidPassword);
  }
  {
    // A password that is both counts as unattended.
    auto s = access("abcd2345", "abcd2345");
    EXPECT_TRUE(accepted(authenticate(s, "abcd2345", t), true));
  }
  {
    auto s = access("abcd2345", "secret");
    // Starts from three failures to show that an unattended login resets the count just as the
    // session password does.
    s.failed_attempts = 3;
    EXPECT_TRUE(accepted(authenticate(s, "secret", t), true));
    EXPECT_EQ(s.failed_attempts, 0u);
  }
}

// The table also fixes the defaults: port 80 or 443 by scheme, and "/" when there is no path. The
// scheme is read without regard to case, IPv6 hosts lose their brackets, and any 127.x.x.x address
// counts as loopback.
TEST(SignalUrl, Parsing) {
  struct Row {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
  };
  const Row rows[] = {
      {"ws://127.0.0.1:8080/ws", true, false, "127.0.0.1", "8080", "/ws"},
      {"ws://127.9.8.7/ws?x=1", true, false, "127.9.8.7", "80", "/ws?x=1"},
      {"ws://localhost:5000", true, false, "localhost", "5000", "/"},
      {"ws://[::1]:9000/a/b", true, false, "::1", "9000", "/a/b"},
      {"wss://signal.example.com/ws", true, true, "signal.example.com", "443", "/ws"},
      {"WSS://signal.example.com:8443/", true, true, "signal.example.com", "8443", "/"},
      {"ws://signal.example.com/ws", false},  // plain text only to loopback
      {"ws://10.0.0.1/ws", false},
      {"ws://[::2]/ws", false},
      {"http://127.0.0.1/ws", false},
      {"wss:///ws", false},
      {"not a url", false},
      {"", false},
      {"wss://user:pw@signal.example.com/", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    auto u = parse_signal_url(r.url);
    ASSERT_EQ(u.has_value(), r.ok) << (u ? "" : u.error().to_string());
    // The failing rows leave their remaining fields zeroed, so their null pointers must not reach
    // the comparisons below.
    if (!r.ok) continue;
    EXPECT_EQ(u->tls, r.tls);
    EXPECT_EQ(u->host, r.host);
    EXPECT_EQ(u->port, r.port);
    EXPECT_EQ(u->target, r.target);
  }
}

TEST(Candidates, ObjectAndArrayForms) {
  auto own = json{{"candidate", "candidate:1 1 udp 1 10.0.0.1 5000 typ host"},
                  {"sdpMLineIndex", 0},
                  {"sdpMid", nullptr},
                  {"usernameFragment", nullptr}};
  auto r = read_candidate_init(own);
  ASSERT_TRUE(r);
  // Null fields are kept as null; the result is a normalised object, not a list of the fields that
  // were set.
  EXPECT_EQ(*r, own);
  auto extra = own;
  extra["other"] = 5;
  extra["url"] = "stun:x";
  r = read_candidate_init(extra);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["url"], "stun:x");
  // Unknown keys are dropped, while url is known and passes through.
  EXPECT_FALSE(r->contains("other"));
  r = read_candidate_init(json{{"candidate", "c"}});
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)["sdpMid"].is_null());
  // In the array form the position gives the meaning: candidate, sdpMid, sdpMLineIndex,
  // usernameFragment, then one more slot. Note that sdpMid comes before the index here.
  r = read_candidate_init(json::array({"c", "0", 1, "uf", nullptr}));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["sdpMid"], "0");
  EXPECT_EQ((*r)["sdpMLineIndex"], 1);
  EXPECT_EQ((*r)["usernameFragment"], "uf");

  // A candidate string is required, and optional fields must have the right type or be null. The
  // index must be a whole number that is not negative and not as large as 70000. Arrays of one or
  // six elements are refused.
  const json bad[] = {json(nullptr),
                      json("c"),
                      json::object(),
                      json{{"candidate", 5}},
                      json{{"candidate", "c"}, {"sdpMid", 1}},
                      json{{"candidate", "c"}, {"sdpMLineIndex", -1}},
                      json{{"candidate", "c"}, {"sdpMLineIndex", 70000}},
                      json{{"candidate", "c"}, {"sdpMLineIndex", 1.5}},
                      json::array({"c"}),
                      json::array({"c", nullptr, nullptr, nullptr, nullptr, nullptr})};
  for (const auto& b : bad) EXPECT_FALSE(read_candidate_init(b)) << b.dump();
}

// Other tests shorten or step these times, so only this one notices a changed default. The values
// depend on each other: silence is judged on a tick, so with a 10 s tick a dead connection may
// last up to about 70 s, and the 20 s ping leaves room for several answers within the 60 s limit.
TEST(Timers, ProductDefaults) {
  EngineTimers t;
  EXPECT_EQ(t.tick, std::chrono::seconds(10));
  EXPECT_EQ(t.ping, std::chrono::seconds(20));
  EXPECT_EQ(t.silence_limit, std::chrono::seconds(60));
  EXPECT_EQ(t.answer_limit, std::chrono::seconds(30));
  EXPECT_EQ(t.reconnect_pause, std::chrono::seconds(3));
  EXPECT_EQ(t.lockout, std::chrono::seconds(60));
}

}  // namespace
}  // namespace kestro::test
