// The account API of the real kestro-server: every call's answer with the fields the
// pages read, codes, tokens, limits, and what the database keeps.

#include <sys/stat.h>

#include "account_fixture.hpp"

namespace kestro::server::testing {
namespace {

using Api = AccountServer;

TEST_F(Api, SignUpConfirmSignInAndTheAccountAnswer) {
  start();
  auto signup = post("/signup", {{"email", "  Alice@EXAMPLE.org "}, {"password", "correct horse"}});
  ASSERT_EQ(signup.status, 200u) << signup.body.dump();
  // The address is kept trimmed with its domain in lower case.
  const std::string email = "Alice@example.org";
  const auto code = code_from_mail(email, 1);
  ASSERT_EQ(code.size(), 6u);

  // The outbox mail is private and the log names it without the code.
  const auto mail_line = server_.wait_for_log("mail written to .*outbox/.*\\.eml");
  ASSERT_TRUE(mail_line);
  EXPECT_EQ(server_.log().find(code), std::string::npos);
  for (const auto& entry : std::filesystem::directory_iterator(data() / "outbox")) {
    struct stat st{};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
    EXPECT_NE(mail_line->find(entry.path().filename().string()), std::string::npos);
  }

  // Not confirmed yet: the sign-in says so with the verify flag.
  auto early = post("/login", {{"email", email}, {"password", "correct horse"}, {"label", "Windows app"}});
  expect_failure(early, 403, "Confirm your email address first: enter the 6-digit code we sent to it.", true);
  expect_failure(post("/verify", {{"email", email}, {"code", code == "000000" ? "111111" : "000000"}}), 403,
                 "That code is wrong or has expired. Check it, or ask for a new code.");

  auto verified = post("/verify", {{"email", "alice@Example.ORG"}, {"code", code}, {"label", "Windows app"}});
  // The local part keeps its case: alice@ is another address.
  EXPECT_EQ(verified.status, 403u);
  verified =
      post("/verify", {{"email", email}, {"code", code}, {"password", "correct horse"}, {"label", "Windows app"}});
  ASSERT_EQ(verified.status, 200u) << verified.body.dump();
  const std::string token = verified.body["token"];
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(verified.body["account"],
            (json{{"email", email}, {"contacts", json::array()}, {"computers", json::array()}}));
  // The code was used up.
  EXPECT_EQ(post("/verify", {{"email", email}, {"code", code}, {"password", "correct horse"}}).status, 403u);

  auto account = get("", token);
  ASSERT_EQ(account.status, 200u);
  EXPECT_EQ(account.body["email"], email);
  EXPECT_EQ(account.header("Cache-Control"), "no-store");

  // Each sign-in has its own token.
  const auto second = login(" Alice@example.ORG", "correct horse", "Web browser");
  EXPECT_NE(second, token);
  EXPECT_EQ(get("", second).status, 200u);
  expect_failure(post("/login", {{"email", email}, {"password", "wrong horse"}, {"label", "Windows app"}}), 403,
                 "Wrong email or password.");
  expect_failure(post("/login", {{"email", "nobody@example.org"}, {"password", "correct horse"}}), 403,
                 "Wrong email or password.");
  // A sign-up of a taken address is answered as any other; the owner is told by mail.
  EXPECT_EQ(post("/signup", {{"email", email}, {"password", "another horse"}}).status, 200u);
  EXPECT_FALSE(login(email).empty());

  // Signing out ends that token only; a dead token is a 401.
  EXPECT_EQ(post("/logout", json::object(), second).status, 200u);
  expect_failure(get("", second), 401, "You were signed out. Sign in again.");
  expect_failure(post("/logout", json::object(), second), 401, "You were signed out. Sign in again.");
  expect_failure(get("", "not-a-token"), 401, "You were signed out. Sign in again.");
  expect_failure(get(""), 401, "You were signed out. Sign in again.");
  EXPECT_EQ(get("", token).status, 200u);
}

TEST_F(Api, BadInputIsAnsweredInSentences) {
  start();
  const auto token = make_account("bob@example.org");
  struct Case {
    std::string path;
    json body;
    unsigned status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/signup", {{"email", "not an address"}, {"password", "correct horse"}}, 400, "Enter a valid email address."},
      {"/signup", {{"email", "a@b"}, {"password", "correct horse"}}, 400, "Enter a valid email address."},
      {"/signup",
       {{"email", "new@example.org"}, {"password", "short"}},
       400,
       "Choose a password of at least 8 characters."},
      {"/signup", {{"email", 7}, {"password", "correct horse"}}, 400, "The request could not be read."},
      {"/code", {{"email", "bob@example.org"}, {"purpose", "other"}}, 400, "Unknown kind of code."},
      {"/contacts", {{"device_id", "12345"}, {"name", "x"}}, 400, "A device ID has nine digits."},
      {"/contacts",
       {{"device_id", "123456789"}, {"name", std::string(65, 'n')}},
       400,
       "Names can be at most 64 characters."},
      {"/password",
       {{"current", "correct horse"}, {"new", "short"}},
       400,
       "Choose a password of at least 8 characters."},
      {"/support/link",
       {{"name", "Bob"}, {"handle", "-x"}},
       400,
       "A link name has 3 to 32 letters, numbers and dashes, and no dash at either end."},
      {"/support/tickets", {{"note", std::string(201, 'n')}}, 400, "Notes can be at most 200 characters."},
      {"/nothing-here", json::object(), 404, "Unknown account request."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.dump());
    expect_failure(post(c.path, c.body, token), c.status, c.error);
  }
  auto raw = http_call(port(), boost::beast::http::verb::post, "/api/account/login", "{not json",
                       {{"Content-Type", "application/json"}});
  expect_failure(raw, 400, "The request could not be read.");
  auto big = post("/contacts", {{"device_id", "123456789"}, {"name", std::string(9000, 'x')}}, token);
  expect_failure(big, 413, "The request is too large.");
}

TEST_F(Api, OneCodeAMinuteAndTheSameAnswerForAnyAddress) {
  start();
  make_account("carol@example.org");
  let_a_minute_pass();
  auto first = post("/code", {{"email", "carol@example.org"}, {"purpose", "reset"}});
  EXPECT_EQ(first.status, 200u);
  code_from_mail("carol@example.org", 2);
  // Asked again within the minute: the same answer, no mail.
  auto again = post("/code", {{"email", "carol@example.org"}, {"purpose", "reset"}});
  EXPECT_EQ(again.status, 200u);
  EXPECT_EQ(again.body, first.body);
  // An unknown address and a confirmed account's verify code get the same answer, no mail.
  auto unknown = post("/code", {{"email", "nobody@example.org"}, {"purpose", "reset"}});
  EXPECT_EQ(unknown.status, 200u);
  EXPECT_EQ(unknown.body, first.body);
  EXPECT_EQ(post("/code", {{"email", "carol@example.org"}, {"purpose", "verify"}}).body, first.body);
  let_a_minute_pass();
  EXPECT_EQ(post("/code", {{"email", "carol@example.org"}, {"purpose", "reset"}}).status, 200u);
  code_from_mail("carol@example.org", 3);
  // The second mail was never written.
  EXPECT_EQ(mails_to("carol@example.org").size(), 3u);
  EXPECT_TRUE(mails_to("nobody@example.org").empty());
}

TEST_F(Api, ACodeDiesAfterFiveWrongTries) {
  start();
  ASSERT_EQ(post("/signup", {{"email", "dave@example.org"}, {"password", "correct horse"}}).status, 200u);
  const auto code = code_from_mail("dave@example.org", 1);
  const std::string wrong = code == "123456" ? "654321" : "123456";
  for (int i = 0; i < 5; ++i) {
    expect_failure(post("/verify", {{"email", "dave@example.org"}, {"code", wrong}}), 403,
                   "That code is wrong or has expired. Check it, or ask for a new code.");
  }
  expect_failure(post("/verify", {{"email", "dave@example.org"}, {"code", code}}), 403,
                 "That code is wrong or has expired. Check it, or ask for a new code.");
  // A new code works; so does a code typed with a blank in the middle.
  let_a_minute_pass();
  ASSERT_EQ(post("/code", {{"email", "dave@example.org"}, {"purpose", "verify"}}).status, 200u);
  const auto fresh = code_from_mail("dave@example.org", 2);
  auto verified = post("/verify", {{"email", "dave@example.org"},
                                   {"code", fresh.substr(0, 3) + " " + fresh.substr(3)},
                                   {"password", "correct horse"}});
  EXPECT_EQ(verified.status, 200u) << verified.body.dump();
  // An expired code is refused too.
  let_a_minute_pass();
  ASSERT_EQ(post("/code", {{"email", "dave@example.org"}, {"purpose", "reset"}}).status, 200u);
  const auto reset_code = code_from_mail("dave@example.org", 3);
  sql("UPDATE codes SET expires = expires - 901");
  expect_failure(post("/reset", {{"email", "dave@example.org"}, {"code", reset_code}, {"password", "new horse 1"}}),
                 403, "That code is wrong or has expired. Check it, or ask for a new code.");
}

TEST_F(Api, AResetEndsEveryOldSignIn) {
  start();
  const auto first = make_account("erin@example.org");
  const auto second = login("erin@example.org");
  let_a_minute_pass();
  ASSERT_EQ(post("/code", {{"email", "erin@example.org"}, {"purpose", "reset"}}).status, 200u);
  const auto code = code_from_mail("erin@example.org", 2);
  auto reset =
      post("/reset",
           {{"email", "erin@example.org"}, {"code", code}, {"password", "battery staple"}, {"label", "Web browser"}});
  ASSERT_EQ(reset.status, 200u) << reset.body.dump();
  EXPECT_EQ(reset.body["account"]["email"], "erin@example.org");
  EXPECT_EQ(get("", reset.body["token"]).status, 200u);
  EXPECT_EQ(get("", first).status, 401u);
  EXPECT_EQ(get("", second).status, 401u);
  EXPECT_EQ(post("/login", {{"email", "erin@example.org"}, {"password", "correct horse"}}).status, 403u);
  login("erin@example.org", "battery staple");
}

TEST_F(Api, APasswordChangeEndsTheOtherSignInsAndKeepsThisOne) {
  start();
  const auto mine = make_account("frank@example.org");
  const auto other = login("frank@example.org");
  expect_failure(post("/password", {{"current", "wrong horse"}, {"new", "battery staple"}}, mine), 403,
                 "Your current password is wrong.");
  EXPECT_EQ(get("", other).status, 200u);
  auto changed = post("/password", {{"current", "correct horse"}, {"new", "battery staple"}}, mine);
  ASSERT_EQ(changed.status, 200u) << changed.body.dump();
  EXPECT_EQ(get("", mine).status, 200u);
  EXPECT_EQ(get("", other).status, 401u);
  login("frank@example.org", "battery staple");
}

TEST_F(Api, ContactsHistoryAndTheSupportDesk) {
  start();
  const auto token = make_account("grace@example.org");
  auto added = post("/contacts", {{"device_id", "111222333"}, {"name", "Office PC"}, {"group", "Work"}}, token);
  ASSERT_EQ(added.status, 200u) << added.body.dump();
  EXPECT_EQ(added.body["contacts"],
            (json::array({{{"device_id", "111222333"}, {"name", "Office PC"}, {"group", "Work"}, {"online", false}}})));
  added = post("/contacts", {{"device_id", "444555666"}, {"name", "Laptop"}}, token);
  EXPECT_EQ(added.body["contacts"][1]["group"], "");
  // Storing a known ID again renames it.
  added = post("/contacts", {{"device_id", "111222333"}, {"name", "Desk"}, {"group", ""}}, token);
  EXPECT_EQ(added.body["contacts"].size(), 2u);
  EXPECT_EQ(added.body["contacts"][0]["name"], "Desk");
  auto forgotten = post("/contacts/111222333/delete", json::object(), token);
  ASSERT_EQ(forgotten.status, 200u);
  EXPECT_EQ(forgotten.body["contacts"].size(), 1u);
  EXPECT_EQ(forgotten.body["email"], "grace@example.org");

  auto history = get("/history", token);
  ASSERT_EQ(history.status, 200u);
  EXPECT_EQ(history.body, (json{{"history", json::array()}}));

  auto desk = get("/support", token);
  ASSERT_EQ(desk.status, 200u) << desk.body.dump();
  const std::string handle = desk.body["handle"];
  EXPECT_EQ(desk.body["link"], fmt::format("http://127.0.0.1:{}/s/{}", port(), handle));
  EXPECT_EQ(desk.body["name"], "");
  EXPECT_EQ(desk.body["tickets"], json::array());
  EXPECT_EQ(desk.body["waiting"], json::array());
  EXPECT_EQ(get("/support", token).body["handle"], handle);

  auto ticket = post("/support/tickets", {{"note", "For Mum"}}, token);
  ASSERT_EQ(ticket.status, 200u) << ticket.body.dump();
  ticket = post("/support/tickets", {{"note", ""}}, token);
  ASSERT_EQ(ticket.body["tickets"].size(), 2u);
  const auto& newest = ticket.body["tickets"][0];
  EXPECT_EQ(newest["note"], "");
  EXPECT_EQ(newest["url"], fmt::format("http://127.0.0.1:{}/s/{}", port(), newest["code"].get<std::string>()));
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(newest["expires"].get<double>(), static_cast<double>(now + 86400), 60.0);
  EXPECT_EQ(ticket.body["tickets"][1]["note"], "For Mum");
  auto deleted = post("/support/tickets/" + newest["code"].get<std::string>() + "/delete", json::object(), token);
  ASSERT_EQ(deleted.status, 200u);
  EXPECT_EQ(deleted.body["tickets"].size(), 1u);

  auto renamed = post("/support/link", {{"name", "Grace's Help Desk"}, {"handle", "Grace-Help"}}, token);
  ASSERT_EQ(renamed.status, 200u) << renamed.body.dump();
  EXPECT_EQ(renamed.body["name"], "Grace's Help Desk");
  EXPECT_EQ(renamed.body["handle"], "grace-help");
  EXPECT_EQ(renamed.body["link"], fmt::format("http://127.0.0.1:{}/s/grace-help", port()));
  const auto other = make_account("heidi@example.org");
  expect_failure(post("/support/link", {{"name", "Heidi"}, {"handle", "grace-help"}}, other), 409,
                 "That link name is taken. Choose another.");
  // The public address, when set, begins every link.
  EXPECT_EQ(
      get("/support", other).body["link"].get<std::string>().rfind(fmt::format("http://127.0.0.1:{}/s/", port()), 0),
      0u);
}

TEST_F(Api, PublicUrlBeginsTheLinks) {
  start({"--public-url", "https://kestro.example.org/"});
  const auto token = make_account("ivan@example.org");
  auto desk = get("/support", token);
  EXPECT_EQ(desk.body["link"], "https://kestro.example.org/s/" + desk.body["handle"].get<std::string>());
}

TEST_F(Api, SqlMetacharactersAreData) {
  start();
  const std::string nasty = "x'); DROP TABLE accounts; -- \" OR 1=1 %_";
  const std::string email = "o'brien%_--x@example.org";
  const auto token = make_account(email, nasty);
  EXPECT_EQ(get("", login(email, nasty, nasty)).body["email"], email);
  auto added = post("/contacts", {{"device_id", "123456789"}, {"name", nasty}, {"group", nasty}}, token);
  ASSERT_EQ(added.status, 200u) << added.body.dump();
  EXPECT_EQ(added.body["contacts"][0]["name"], nasty);
  EXPECT_EQ(added.body["contacts"][0]["group"], nasty);
  auto desk = post("/support/link", {{"name", nasty}, {"handle", "safe-name"}}, token);
  EXPECT_EQ(desk.body["name"], nasty);
  desk = post("/support/tickets", {{"note", nasty}}, token);
  EXPECT_EQ(desk.body["tickets"][0]["note"], nasty);
  // A code made of SQL deletes nothing.
  desk = post("/support/tickets/x'%20OR%20'1'%3D'1/delete", json::object(), token);
  EXPECT_EQ(desk.body["tickets"].size(), 1u);
  expect_failure(post("/login", {{"email", "' OR '1'='1@example.org"}, {"password", nasty}}), 403,
                 "Wrong email or password.");
  expect_failure(post("/password", {{"current", "' OR '1'='1"}, {"new", nasty + "2"}}, token), 403,
                 "Your current password is wrong.");
  EXPECT_EQ(count_rows("SELECT count(*) FROM accounts"), 1);
  EXPECT_EQ(count_rows("SELECT count(*) FROM contacts"), 1);
}

TEST_F(Api, DeletingTheAccountRemovesEverythingOfIt) {
  start();
  const auto keep = make_account("judy@example.org");
  post("/contacts", {{"device_id", "999888777"}, {"name", "Other's"}}, keep);
  const auto token = make_account("mallory@example.org");
  const auto other = login("mallory@example.org");
  post("/contacts", {{"device_id", "123456789"}, {"name", "PC"}}, token);
  post("/support/tickets", {{"note", "n"}}, token);
  auto host = register_host(port(), "555444333", key_of('d'));
  host->send({{"type", "account"}, {"token", other}});
  EXPECT_EQ(host->expect("account")["email"], "mallory@example.org");

  expect_failure(post("/delete", {{"current", "wrong horse"}}, token), 403, "Your current password is wrong.");
  ASSERT_EQ(post("/delete", {{"current", "correct horse"}}, token).status, 200u);
  auto told = host->expect("account");
  EXPECT_TRUE(told["email"].is_null());
  EXPECT_EQ(told["error"], "The account of this computer was deleted.");
  EXPECT_EQ(get("", token).status, 401u);
  EXPECT_EQ(get("", other).status, 401u);
  EXPECT_EQ(post("/login", {{"email", "mallory@example.org"}, {"password", "correct horse"}}).status, 403u);
  for (const char* table : {"sign_ins", "codes", "contacts", "computers", "history", "desks", "tickets", "waiting"}) {
    EXPECT_EQ(count_rows(fmt::format("SELECT count(*) FROM {} WHERE account_id != (SELECT id FROM accounts WHERE "
                                     "email = 'judy@example.org')",
                                     table)),
              0)
        << table;
  }
  EXPECT_EQ(count_rows("SELECT count(*) FROM accounts"), 1);
  EXPECT_EQ(get("", keep).body["contacts"].size(), 1u);
  // The address is free again.
  make_account("mallory@example.org");
}

TEST_F(Api, TheDatabaseHoldsOnlyHashes) {
  start();
  const std::string password = "unusual passphrase 4711";
  const auto token = make_account("kim@example.org", password);
  const auto second = login("kim@example.org", password);
  let_a_minute_pass();
  post("/code", {{"email", "kim@example.org"}, {"purpose", "reset"}});
  const auto live_code = code_from_mail("kim@example.org", 2);
  EXPECT_EQ(count_rows("SELECT count(*) FROM codes"), 1);
  EXPECT_EQ(count_rows("SELECT count(*) FROM accounts WHERE password_hash LIKE '$argon2id$%'"), 1);
  server_.stop();  // everything on disk
  std::string stored;
  for (const auto& entry : std::filesystem::directory_iterator(data())) {
    if (!entry.is_regular_file() || entry.path().filename().string().rfind("kestro-server.db", 0) != 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    stored += std::string(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(stored.empty());
  EXPECT_NE(stored.find("kim@example.org"), std::string::npos);
  for (const auto& secret : {password, token, second, live_code}) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
  }
}

TEST_F(Api, LimitsAnswerTheirSentences) {
  start({"--sign-ins-per-minute", "3", "--sign-ins-per-account", "4"});
  const auto token = make_account("lee@example.org");  // signup and verify take two attempts
  auto attempt = [&](const std::string& source) {
    return post("/login", {{"email", "lee@example.org"}, {"password", "wrong horse"}}, "", source);
  };
  EXPECT_EQ(attempt("127.0.0.1").status, 403u);
  expect_failure(attempt("127.0.0.1"), 429, "Too many attempts. Wait a minute, then try again.");
  // Another address may try, until the account's own budget is spent.
  EXPECT_EQ(attempt("127.0.0.2").status, 403u);
  expect_failure(attempt("127.0.0.3"), 429, "Too many attempts. Wait a minute, then try again.");
  // Signed-in calls that need no password are not counted.
  EXPECT_EQ(get("", token).status, 200u);

  for (int i = 0; i < 50; ++i) ASSERT_EQ(post("/support/tickets", {{"note", ""}}, token).status, 200u);
  expect_failure(post("/support/tickets", {{"note", ""}}, token), 409,
                 "You have as many one-off links as you can (50). Delete some first.");
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(post("/contacts", {{"device_id", fmt::format("{}", 100000000 + i)}, {"name", "n"}}, token).status, 200u);
  }
  expect_failure(post("/contacts", {{"device_id", "999999999"}, {"name", "n"}}, token), 409,
                 "Your account holds as many saved devices as it can (500). Remove some first.");
  // A known one may still be renamed.
  EXPECT_EQ(post("/contacts", {{"device_id", "100000000"}, {"name", "renamed"}}, token).status, 200u);
}

TEST_F(Api, CorsOnlyForTheDesktopPages) {
  start();
  using boost::beast::http::verb;
  auto preflight = http_call(port(), verb::options, "/api/account/login", "",
                             {{"Origin", "kestro://app"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(preflight.status, 204u);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "kestro://app");
  EXPECT_NE(preflight.header("Access-Control-Allow-Headers").find("Authorization"), std::string::npos);
  auto answer = http_call(port(), verb::post, "/api/account/login", "{}", {{"Origin", "kestro://app"}});
  EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "kestro://app");
  auto foreign = http_call(port(), verb::options, "/api/account/login", "", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign.status, 403u);
  EXPECT_EQ(foreign.header("Access-Control-Allow-Origin"), "");
  answer = http_call(port(), verb::post, "/api/account/login", "{}", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "");
  // The web site itself has none.
  auto page = http_call(port(), verb::get, "/", "", {{"Origin", "kestro://app"}});
  EXPECT_EQ(page.header("Access-Control-Allow-Origin"), "");
}

}  // namespace
}  // namespace kestro::server::testing
