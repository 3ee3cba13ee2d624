// The account API and the support desk of the real kestro-server under attack: a second
// sign-up of someone else's address, guessers from many addresses, a flood of sign-ups,
// fake customers on a support desk and guessed support links.

#include <atomic>
#include <mutex>
#include <regex>

#include "account_fixture.hpp"

namespace kestro::server::testing {
namespace {

using Attack = AccountServer;

constexpr std::string_view kTooManyAttempts = "Too many attempts. Wait a few minutes.";
constexpr std::string_view kUnknownCode = "That support code isn't valid or has expired. Ask for a new link.";

// A host registered from source with a key made from its ID.
std::unique_ptr<WsClient> host_from(std::uint16_t port, const std::string& id, const std::string& source) {
  auto host = std::make_unique<WsClient>(port, source);
  host->send({{"type", "register"},
              {"device_id", id},
              {"device_key", std::string(64, id.back())},
              {"name", "pc " + id},
              {"version", "0.13.0"}});
  host->expect("registered");
  return host;
}

std::string join(WsClient& host, const std::string& code) {
  host.send({{"type", "support"}, {"code", code}, {"note", ""}});
  auto answer = host_expect(host, "support");
  return answer["error"].is_string() ? answer["error"].get<std::string>() : answer["supporter"].dump();
}

TEST_F(Attack, ASecondSignUpCannotTakeOverAnAddressBeforeItIsConfirmed) {
  start();
  const std::string email = "victim@example.org";
  ASSERT_EQ(post("/signup", {{"email", email}, {"password", "victim password"}}).status, 200u);
  // Someone else signs the same address up with a password of their own, and is answered alike.
  auto second = post("/signup", {{"email", email}, {"password", "attacker password"}}, "", "127.0.0.66");
  EXPECT_EQ(second.status, 200u) << second.body.dump();
  const auto code = code_from_mail(email, 1);

  // The code alone confirms nothing: it takes the password the address was signed up with.
  expect_failure(post("/verify", {{"email", email}, {"code", code}, {"label", "Web browser"}}), 403,
                 "Wrong email or password.");
  expect_failure(post("/verify", {{"email", email}, {"code", code}, {"password", "attacker password"}}), 403,
                 "Wrong email or password.");
  auto confirmed = post("/verify", {{"email", email}, {"code", code}, {"password", "victim password"}});
  ASSERT_EQ(confirmed.status, 200u) << confirmed.body.dump();

  // The account is the victim's alone.
  expect_failure(post("/login", {{"email", email}, {"password", "attacker password"}}, "", "127.0.0.66"), 403,
                 "Wrong email or password.");
  EXPECT_FALSE(login(email, "victim password").empty());
}

TEST_F(Attack, ASignUpOfATakenAddressIsAnsweredAsAnyOtherAndTellsTheOwner) {
  start();
  const std::string owner = "known@example.org";
  make_account(owner);
  const auto owner_mails = mails_to(owner).size();
  auto taken = post("/signup", {{"email", owner}, {"password", "a guess at it"}}, "", "127.0.0.77");
  auto fresh = post("/signup", {{"email", "unknown@example.org"}, {"password", "a guess at it"}}, "", "127.0.0.77");
  EXPECT_EQ(taken.status, 200u) << taken.body.dump();
  EXPECT_EQ(taken.status, fresh.status);
  EXPECT_EQ(taken.body, fresh.body);
  // The owner hears of it, once however often it is tried; the account is unchanged.
  ASSERT_TRUE(wait_until([&] { return mails_to(owner).size() == owner_mails + 1; }));
  EXPECT_NE(mails_to(owner).back().find("already has one"), std::string::npos);
  EXPECT_EQ(post("/signup", {{"email", owner}, {"password", "a guess at it"}}, "", "127.0.0.77").status, 200u);
  EXPECT_FALSE(login(owner).empty());
  EXPECT_EQ(mails_to(owner).size(), owner_mails + 1);
}

TEST_F(Attack, GuessersFromManyAddressesDoNotLockTheOwnerOut) {
  // The account's budget refills all the time (here one attempt every 30 s), so it is small:
  // a loaded machine checks a guess's password in seconds, and a budget of twelve a minute
  // was never spent by guesses that slow.
  start({"--sign-ins-per-minute", "12", "--sign-ins-per-account", "2"});
  const std::string owner = "owner@example.org";
  make_account(owner);
  // Three rounds of twelve guesses, each from an address of its own.
  const auto guessing = std::chrono::steady_clock::now();
  int refused = 0;
  for (int round = 0; round < 3; ++round) {
    for (int guess = 0; guess < 12; ++guess) {
      auto reply = post("/login", {{"email", owner}, {"password", fmt::format("guess {} {}", round, guess)}}, "",
                        fmt::format("127.0.{}.{}", 10 + round, 1 + guess));
      EXPECT_TRUE(reply.status == 403u || reply.status == 429u) << reply.body.dump();
      refused += reply.status == 429u;
    }
  }
  // The account's budget was spent.
  EXPECT_GT(refused, 0)
      << "awaited at least one of 36 wrong passwords answered 429; none was, in "
      << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - guessing).count()
      << " s of guessing";
  // The owner's right password from an address that has not been failing gets through.
  auto owner_login = post("/login", {{"email", owner}, {"password", "correct horse"}}, "", "127.0.0.200");
  EXPECT_EQ(owner_login.status, 200u) << owner_login.body.dump();
}

TEST_F(Attack, ASignUpFloodIsRefusedEarlyAndSignInsGoAhead) {
  // One hashing worker a core, as a server is started by default.
  start({"--hash-threads", "0"});
  make_account("regular@example.org");
  const auto start_rss = server_.resident_bytes();
  std::atomic<int> order{0};
  std::atomic<int> busy{0};
  std::mutex mutex;
  std::vector<int> sign_up_done;  // completion order of the accepted sign-ups
  std::atomic<bool> sampling{true};
  std::size_t peak_rss = start_rss;
  std::thread sampler([&] {
    while (sampling) {
      peak_rss = std::max(peak_rss, server_.resident_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<std::thread> flood;
  for (int i = 0; i < 48; ++i) {
    flood.emplace_back([&, i] {
      auto reply = post("/signup", {{"email", fmt::format("flood{}@example.org", i)}, {"password", "flood password"}},
                        "", fmt::format("127.0.20.{}", 1 + i % 16));
      const int done = ++order;
      if (reply.status == 503u) {
        EXPECT_EQ(reply.body.value("error", ""), "The server is busy. Try again in a moment.");
        ++busy;
      } else {
        EXPECT_EQ(reply.status, 200u) << reply.body.dump();
        std::lock_guard lock(mutex);
        sign_up_done.push_back(done);
      }
    });
  }
  // The flood is being answered: the queue is full.
  EXPECT_TRUE(wait_until([&] { return busy > 0; })) << server_.log();  // the threads are joined below
  auto sign_in = post("/login", {{"email", "regular@example.org"}, {"password", "correct horse"}}, "", "127.0.0.9");
  const int sign_in_done = ++order;
  EXPECT_EQ(sign_in.status, 200u) << sign_in.body.dump();
  for (auto& thread : flood) thread.join();
  sampling = false;
  sampler.join();
  // Sign-ups queued before the sign-in finished after it.
  ASSERT_FALSE(sign_up_done.empty());
  EXPECT_GT(std::ranges::max(sign_up_done), sign_in_done);
  EXPECT_GT(busy.load(), 0);
  // At most four hashes of 64 MiB at once, whatever the cores.
  EXPECT_LT(peak_rss - start_rss, std::size_t{320} << 20) << "peak " << (peak_rss >> 20) << " MiB";
}

TEST_F(Attack, FakeCustomersCannotHoldASupportDesk) {
  start();
  const auto supporter = make_account("desk@example.org");
  ASSERT_EQ(post("/support/link", {{"name", "Help Desk"}, {"handle", "helpdesk"}}, supporter).status, 200u);
  // One address may put a few devices on the list a while; the next is refused.
  std::vector<std::unique_ptr<WsClient>> fakes;
  for (int i = 0; i < 10; ++i) {
    fakes.push_back(host_from(port(), fmt::format("70000000{}", i), "127.0.0.70"));
    EXPECT_EQ(join(*fakes.back(), "helpdesk"), "\"Help Desk\"");
  }
  auto eleventh = host_from(port(), "700000010", "127.0.0.70");
  EXPECT_EQ(join(*eleventh, "helpdesk"), kTooManyAttempts);
  // A device already on the list rejoins without counting as new.
  EXPECT_EQ(join(*fakes.front(), "helpdesk"), "\"Help Desk\"");
  // Nine more addresses fill the list.
  for (int a = 1; a < 10; ++a) {
    for (int i = 0; i < 10; ++i) {
      fakes.push_back(host_from(port(), fmt::format("7{}000000{}", a, i), fmt::format("127.0.0.{}", 70 + a)));
      EXPECT_EQ(join(*fakes.back(), "helpdesk"), "\"Help Desk\"");
    }
  }
  EXPECT_EQ(get("/support", supporter).body["waiting"].size(), 100u);
  auto customer = host_from(port(), "712345678", "127.0.0.90");
  EXPECT_EQ(join(*customer, "helpdesk"), "Too many people are waiting for this supporter. Try again later.");
  // Once their hosts have gone, the fakes make room for the real customer.
  for (auto& fake : fakes) fake->close();
  ASSERT_TRUE(wait_until([&] {
    auto list = get("/support", supporter).body["waiting"];
    return std::ranges::none_of(list, [](const json& row) { return row["online"] == true; });
  }));
  EXPECT_EQ(join(*customer, "helpdesk"), "\"Help Desk\"");
  auto waiting = get("/support", supporter).body["waiting"];
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["device_id"], "712345678");
}

TEST_F(Attack, SupportLinksAreNotGuessedAndAHitNamesNoAddress) {
  start();
  const auto supporter = make_account("private.person@example.org");
  auto desk = get("/support", supporter);
  ASSERT_EQ(desk.status, 200u);
  // The default link name: the address's prefix, then ten random letters and digits.
  const std::string handle = desk.body["handle"];
  EXPECT_TRUE(std::regex_match(handle, std::regex("private-person-[a-z2-9]{10}"))) << handle;

  // A host socket may miss a few times a minute, then it is refused, the right code too.
  auto guesser = host_from(port(), "710000001", "127.0.0.80");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(join(*guesser, fmt::format("private-person-{}", i)), kUnknownCode);
  EXPECT_EQ(join(*guesser, "private-person-x"), kTooManyAttempts);
  EXPECT_EQ(join(*guesser, handle), kTooManyAttempts);
  // New sockets of the same address share its budget.
  for (int socket = 0; socket < 3; ++socket) {
    auto next = host_from(port(), fmt::format("71000001{}", socket), "127.0.0.80");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(join(*next, fmt::format("guess-{}-{}", socket, i)), kUnknownCode);
  }
  auto last = host_from(port(), "710000020", "127.0.0.80");
  EXPECT_EQ(join(*last, "guess-last"), kTooManyAttempts);

  // A customer with the link reaches the desk, which is named without the supporter's address.
  auto customer = host_from(port(), "720000001", "127.0.0.81");
  const auto named = join(*customer, handle);
  EXPECT_EQ(named, "\"Your supporter\"");
  EXPECT_EQ(named.find("private.person"), std::string::npos);
}

TEST_F(Attack, AccountRequestsMustSayTheyAreJson) {
  start();
  using boost::beast::http::verb;
  const std::string body = R"({"email":"form@example.org","password":"correct horse"})";
  // What a page of another site may send without asking first.
  for (const auto* type : {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x", ""}) {
    auto reply = http_call(port(), verb::post, "/api/account/signup", body, {{"Content-Type", type}});
    EXPECT_EQ(reply.status, 415u) << type;
    EXPECT_EQ(reply.body.value("error", ""), "Something went wrong. Try again.") << type;
  }
  EXPECT_TRUE(mails_to("form@example.org").empty());
  auto json_reply =
      http_call(port(), verb::post, "/api/account/signup", body, {{"Content-Type", "Application/JSON; charset=utf-8"}});
  EXPECT_EQ(json_reply.status, 200u) << json_reply.body.dump();
}

}  // namespace
}  // namespace kestro::server::testing
