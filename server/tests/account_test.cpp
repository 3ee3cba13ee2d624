// The account API of the real kestro-server: every call's answer with the fields the
// pages read, codes, tokens, limits, and what the database keeps.

#include <libpq-fe.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "account/account_store.hpp"
#include "account_fixture.hpp"

namespace kestro::server::testing {
namespace {

using Api = EachStore;

// Follows one account in order through sign-up, confirmation, sign-in and sign-out. Later steps
// depend on the code and tokens of earlier ones, so the calls can't be reordered freely.
TEST_P(Api, SignUpConfirmSignInAndTheAccountAnswer) {
  start();
  auto signup = post("/signup", {{"email", "  Alice@EXAMPLE.org "}, {"password", "correct horse"}});
  ASSERT_EQ(signup.status, 200u) << signup.body.dump();
  // The address is kept trimmed with its domain in lower case.
  const std::string email = "Alice@example.org";
  // The number follows the mails sent to this address: the sign-up mail is 1, and the next code
  // asked for would be read with 2.
  const auto code = code_from_mail(email, 1);
  ASSERT_EQ(code.size(), 6u);

  // The outbox mail is private and the log names it without the code.
  const auto mail_line = server_.wait_for_log("mail written to .*outbox/.*\\.eml");
  ASSERT_TRUE(mail_line);
  // Searches the whole log up to now, not just the line about the mail.
  EXPECT_EQ(server_.log().find(code), std::string::npos);
  for (const auto& entry : std::filesystem::directory_iterator(data() / "outbox")) {
    struct stat st{};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries; 0600 leaves reading and writing
    // to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
    // Works for every file in the outbox only because the sign-up mail is the sole one so far. A
    // step that sends another mail must come after this loop.
    EXPECT_NE(mail_line->find(entry.path().filename().string()), std::string::npos);
  }

  // Not confirmed yet: the sign-in says so with the verify flag.
  auto early = post("/login", {{"email", email}, {"password", "correct horse"}, {"label", "Windows app"}});
  expect_failure(early, 403, "Confirm your email first. We sent you a code.", true);
  // The wrong code is chosen to differ from the real one even if that happens to be 000000. This
  // miss counts against the code, but it takes five to kill it, so the real code still works
  // below.
  expect_failure(post("/verify", {{"email", email}, {"code", code == "000000" ? "111111" : "000000"}}), 403,
                 "That code isn't right.");

  auto verified = post("/verify", {{"email", "alice@Example.ORG"}, {"code", code}, {"label", "Windows app"}});
  // The local part keeps its case: alice@ is another address.
  EXPECT_EQ(verified.status, 403u);
  verified =
      post("/verify", {{"email", email}, {"code", code}, {"password", "correct horse"}, {"label", "Windows app"}});
  ASSERT_EQ(verified.status, 200u) << verified.body.dump();
  const std::string token = verified.body["token"];
  EXPECT_EQ(token.size(), 64u);
  // Compares the whole object, so an added field fails the test as surely as a missing one. The
  // outer parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(verified.body["account"],
            (json{{"email", email}, {"contacts", json::array()}, {"computers", json::array()}}));
  // The code was used up.
  EXPECT_EQ(post("/verify", {{"email", email}, {"code", code}, {"password", "correct horse"}}).status, 403u);

  // Paths are relative to /api/account, so the empty path asks for the account itself.
  auto account = get("", token);
  ASSERT_EQ(account.status, 200u);
  EXPECT_EQ(account.body["email"], email);
  EXPECT_EQ(account.header("Cache-Control"), "no-store");

  // Each sign-in has its own token.
  const auto second = login(" Alice@example.ORG", "correct horse", "Web browser");
  EXPECT_NE(second, token);
  EXPECT_EQ(get("", second).status, 200u);
  // A wrong password and an unknown address must get the same status and sentence, or the answer
  // would tell a stranger which addresses have accounts.
  expect_failure(post("/login", {{"email", email}, {"password", "wrong horse"}, {"label", "Windows app"}}), 403,
                 "Wrong email or password.");
  expect_failure(post("/login", {{"email", "nobody@example.org"}, {"password", "correct horse"}}), 403,
                 "Wrong email or password.");
  // A sign-up of a taken address is answered as any other; the owner is told by mail.
  EXPECT_EQ(post("/signup", {{"email", email}, {"password", "another horse"}}).status, 200u);
  // The sign-up just above named another password. Signing in with the usual one still works, so
  // that call did not replace it.
  EXPECT_FALSE(login(email).empty());

  // Signing out ends that token only; a dead token is a 401.
  EXPECT_EQ(post("/logout", json::object(), second).status, 200u);
  // A token that was signed out, one that never existed and a call with no token at all are
  // answered alike, and signing out twice is a 401 rather than a second success.
  expect_failure(get("", second), 401, "Please sign in again.");
  expect_failure(post("/logout", json::object(), second), 401, "Please sign in again.");
  expect_failure(get("", "not-a-token"), 401, "Please sign in again.");
  expect_failure(get(""), 401, "Please sign in again.");
  EXPECT_EQ(get("", token).status, 200u);
}

TEST_P(Api, BadInputIsAnsweredInSentences) {
  start();
  // The token goes along with every case below, so that calls which need a sign-in fail on their
  // input and not with a 401.
  const auto token = make_account("bob@example.org");
  // One bad request and the exact answer it must get.
  struct Case {
    std::string path;
    json body;
    unsigned status;
    std::string error;
  };
  // Mistakes a person can make get a sentence that says what to correct. Requests of the wrong
  // shape, such as a number for the email or an unknown purpose, get the general sentence. The
  // handle of 31 letters is one over the stated limit of 30.
  const std::vector<Case> cases = {
      {"/signup", {{"email", "not an address"}, {"password", "correct horse"}}, 400, "Enter a valid email address."},
      {"/signup", {{"email", "a@b"}, {"password", "correct horse"}}, 400, "Enter a valid email address."},
      {"/signup",
       {{"email", "new@example.org"}, {"password", "short"}},
       400,
       "Use at least 8 characters for the password."},
      {"/signup", {{"email", 7}, {"password", "correct horse"}}, 400, "Something went wrong. Try again."},
      {"/code", {{"email", "bob@example.org"}, {"purpose", "other"}}, 400, "Something went wrong. Try again."},
      {"/contacts", {{"device_id", "12345"}, {"name", "x"}}, 400, "A Kestro ID has 9 digits."},
      {"/contacts", {{"device_id", "123456789"}, {"name", std::string(65, 'n')}}, 400, "This name is too long."},
      {"/password",
       {{"current", "correct horse"}, {"new", "short"}},
       400,
       "Use at least 8 characters for the password."},
      {"/support/link", {{"name", "Bob"}, {"handle", "-x"}}, 400, "Use 3 to 30 lowercase letters, numbers or dashes."},
      {"/support/link",
       {{"name", "Bob"}, {"handle", std::string(31, 'b')}},
       400,
       "Use 3 to 30 lowercase letters, numbers or dashes."},
      {"/support/tickets", {{"note", std::string(201, 'n')}}, 400, "This note is too long."},
      {"/nothing-here", json::object(), 404, "Something went wrong. Try again."},
  };
  for (const auto& c : cases) {
    // All cases fail on the same line below, so the trace is what tells them apart.
    SCOPED_TRACE(c.path + " " + c.body.dump());
    expect_failure(post(c.path, c.body, token), c.status, c.error);
  }
  // Sent without the post helper, which takes a JSON value and so can't carry a body that doesn't
  // parse.
  auto raw = http_call(port(), boost::beast::http::verb::post, "/api/account/login", "{not json",
                       {{"Content-Type", "application/json"}});
  expect_failure(raw, 400, "Something went wrong. Try again.");
  // The size of the body is judged before its content: a name of 65 characters gets a 400 above,
  // while this one of 9000 gets a 413 and never the sentence about long names.
  auto big = post("/contacts", {{"device_id", "123456789"}, {"name", std::string(9000, 'x')}}, token);
  expect_failure(big, 413, "Something went wrong. Try again.");
}

TEST_P(Api, OneCodeAMinuteAndTheSameAnswerForAnyAddress) {
  start();
  make_account("carol@example.org");
  // Making the account has already mailed a code. Without this step the first reset request would
  // fall within that minute and no second mail would come.
  let_a_minute_pass();
  auto first = post("/code", {{"email", "carol@example.org"}, {"purpose", "reset"}});
  EXPECT_EQ(first.status, 200u);
  code_from_mail("carol@example.org", 2);
  // Asked again within the minute: the same answer, no mail.
  auto again = post("/code", {{"email", "carol@example.org"}, {"purpose", "reset"}});
  EXPECT_EQ(again.status, 200u);
  // The bodies are compared with each other, not with a fixed text: what matters is that the
  // caller can't tell a mail that was sent from one that was not.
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

TEST_P(Api, ACodeDiesAfterFiveWrongTries) {
  start();
  ASSERT_EQ(post("/signup", {{"email", "dave@example.org"}, {"password", "correct horse"}}).status, 200u);
  const auto code = code_from_mail("dave@example.org", 1);
  // Picks a code that is sure to differ from the real one, so that none of the five tries can
  // succeed by chance.
  const std::string wrong = code == "123456" ? "654321" : "123456";
  for (int i = 0; i < 5; ++i) {
    expect_failure(post("/verify", {{"email", "dave@example.org"}, {"code", wrong}}), 403, "That code isn't right.");
  }
  // The sixth try carries the right code and is still refused, with the same sentence as a wrong
  // one, so the answer doesn't reveal that the guess was right.
  expect_failure(post("/verify", {{"email", "dave@example.org"}, {"code", code}}), 403, "That code isn't right.");
  // A new code works; so does a code typed with a blank in the middle.
  let_a_minute_pass();
  ASSERT_EQ(post("/code", {{"email", "dave@example.org"}, {"purpose", "verify"}}).status, 200u);
  const auto fresh = code_from_mail("dave@example.org", 2);
  // A code such as 123456 is sent as "123 456", the way people copy it from a mail.
  auto verified = post("/verify", {{"email", "dave@example.org"},
                                   {"code", fresh.substr(0, 3) + " " + fresh.substr(3)},
                                   {"password", "correct horse"}});
  EXPECT_EQ(verified.status, 200u) << verified.body.dump();
  // An expired code is refused too.
  let_a_minute_pass();
  ASSERT_EQ(post("/code", {{"email", "dave@example.org"}, {"purpose", "reset"}}).status, 200u);
  const auto reset_code = code_from_mail("dave@example.org", 3);
  // Moves the expiry into the past in the database instead of waiting for it. The statement has no
  // WHERE, so it ages every code in the table.
  sql("UPDATE codes SET expires = expires - 901");
  // The code is right but too old, and it gets a sentence of its own, so the user knows to ask for
  // a new one instead of typing it again.
  expect_failure(post("/reset", {{"email", "dave@example.org"}, {"code", reset_code}, {"password", "new horse 1"}}),
                 403, "That code has expired. Ask for a new one.");
}

TEST_P(Api, AResetEndsEveryOldSignIn) {
  start();
  const auto first = make_account("erin@example.org");
  const auto second = login("erin@example.org");
  // The sign-up mail was sent moments ago; a reset code asked for within the same minute would not
  // be mailed.
  let_a_minute_pass();
  ASSERT_EQ(post("/code", {{"email", "erin@example.org"}, {"purpose", "reset"}}).status, 200u);
  const auto code = code_from_mail("erin@example.org", 2);
  // A reset signs the caller in as well: the answer has the same token and account fields as a
  // confirmation, so no separate sign-in is needed.
  auto reset =
      post("/reset",
           {{"email", "erin@example.org"}, {"code", code}, {"password", "battery staple"}, {"label", "Web browser"}});
  ASSERT_EQ(reset.status, 200u) << reset.body.dump();
  EXPECT_EQ(reset.body["account"]["email"], "erin@example.org");
  EXPECT_EQ(get("", reset.body["token"]).status, 200u);
  // Both older tokens must end, since a reset may be the owner's way to shut out someone who knows
  // the old password.
  EXPECT_EQ(get("", first).status, 401u);
  EXPECT_EQ(get("", second).status, 401u);
  EXPECT_EQ(post("/login", {{"email", "erin@example.org"}, {"password", "correct horse"}}).status, 403u);
  login("erin@example.org", "battery staple");
}

TEST_P(Api, APasswordChangeEndsTheOtherSignInsAndKeepsThisOne) {
  start();
  const auto mine = make_account("frank@example.org");
  const auto other = login("frank@example.org");
  expect_failure(post("/password", {{"current", "wrong horse"}, {"new", "battery staple"}}, mine), 403,
                 "Your current password isn't right.");
  // The refused change must have had no side effect: the other sign-in is still alive here and
  // ends only after the change that succeeds.
  EXPECT_EQ(get("", other).status, 200u);
  auto changed = post("/password", {{"current", "correct horse"}, {"new", "battery staple"}}, mine);
  ASSERT_EQ(changed.status, 200u) << changed.body.dump();
  // The caller goes on with the same token; the test doesn't look for a new one in the answer.
  EXPECT_EQ(get("", mine).status, 200u);
  EXPECT_EQ(get("", other).status, 401u);
  login("frank@example.org", "battery staple");
}

TEST_P(Api, ContactsHistoryAndTheSupportDesk) {
  start();
  const auto token = make_account("grace@example.org");
  auto added = post("/contacts", {{"device_id", "111222333"}, {"name", "Office PC"}, {"group", "Work"}}, token);
  ASSERT_EQ(added.status, 200u) << added.body.dump();
  // Nothing has registered under this ID, so the contact shows as offline.
  EXPECT_EQ(added.body["contacts"],
            (json::array({{{"device_id", "111222333"}, {"name", "Office PC"}, {"group", "Work"}, {"online", false}}})));
  added = post("/contacts", {{"device_id", "444555666"}, {"name", "Laptop"}}, token);
  // A group that was left out is stored as an empty text, so the pages find the field in either
  // case.
  EXPECT_EQ(added.body["contacts"][1]["group"], "");
  // Storing a known ID again renames it.
  added = post("/contacts", {{"device_id", "111222333"}, {"name", "Desk"}, {"group", ""}}, token);
  // Still two entries after three calls: the device ID is the key of a contact within the account,
  // and a known one is updated instead of added.
  EXPECT_EQ(added.body["contacts"].size(), 2u);
  EXPECT_EQ(added.body["contacts"][0]["name"], "Desk");
  auto forgotten = post("/contacts/111222333/delete", json::object(), token);
  ASSERT_EQ(forgotten.status, 200u);
  EXPECT_EQ(forgotten.body["contacts"].size(), 1u);
  // Deleting a contact answers with the whole account, as adding one does, so a page can redraw
  // from the answer alone.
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
  // The handle is made up when the desk is first looked at and must then stay, or links already
  // given out would stop working.
  EXPECT_EQ(get("/support", token).body["handle"], handle);

  auto ticket = post("/support/tickets", {{"note", "For Mum"}}, token);
  ASSERT_EQ(ticket.status, 200u) << ticket.body.dump();
  ticket = post("/support/tickets", {{"note", ""}}, token);
  ASSERT_EQ(ticket.body["tickets"].size(), 2u);
  // A reference into ticket.body. It is still used further down, so ticket must not be assigned
  // again before then; this is why the answer to the deletion goes into a variable of its own.
  const auto& newest = ticket.body["tickets"][0];
  EXPECT_EQ(newest["note"], "");
  EXPECT_EQ(newest["url"], fmt::format("http://127.0.0.1:{}/s/{}", port(), newest["code"].get<std::string>()));
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A link lives for a day, 86400 seconds. The 60 seconds of slack cover the time between the
  // server's reading of the clock and the test's.
  EXPECT_NEAR(newest["expires"].get<double>(), static_cast<double>(now + 86400), 60.0);
  // Tickets are listed newest first: the one for Mum was made first and comes second.
  EXPECT_EQ(ticket.body["tickets"][1]["note"], "For Mum");
  auto deleted = post("/support/tickets/" + newest["code"].get<std::string>() + "/delete", json::object(), token);
  ASSERT_EQ(deleted.status, 200u);
  EXPECT_EQ(deleted.body["tickets"].size(), 1u);

  auto renamed = post("/support/link", {{"name", "Grace's Help Desk"}, {"handle", "Grace-Help"}}, token);
  ASSERT_EQ(renamed.status, 200u) << renamed.body.dump();
  EXPECT_EQ(renamed.body["name"], "Grace's Help Desk");
  // Capitals in a handle are turned to lower case and not refused, so "Grace-Help" and
  // "grace-help" are the same name. The second account below runs into exactly that.
  EXPECT_EQ(renamed.body["handle"], "grace-help");
  EXPECT_EQ(renamed.body["link"], fmt::format("http://127.0.0.1:{}/s/grace-help", port()));
  const auto other = make_account("heidi@example.org");
  expect_failure(post("/support/link", {{"name", "Heidi"}, {"handle", "grace-help"}}, other), 409,
                 "That link name is taken. Try another.");
  // The public address, when set, begins every link.
  EXPECT_EQ(
      get("/support", other).body["link"].get<std::string>().rfind(fmt::format("http://127.0.0.1:{}/s/", port()), 0),
      0u);
}

TEST_P(Api, PublicUrlBeginsTheLinks) {
  // The address is given with a slash at its end, and the link must still have just one slash
  // before the "s".
  start({"--public-url", "https://kestro.example.org/"});
  const auto token = make_account("ivan@example.org");
  auto desk = get("/support", token);
  EXPECT_EQ(desk.body["link"], "https://kestro.example.org/s/" + desk.body["handle"].get<std::string>());
}

TEST_P(Api, SqlMetacharactersAreData) {
  start();
  // The quote and bracket would end a text literal and a VALUES list, the two dashes would start
  // an SQL comment, and the percent sign and underscore are wildcards in LIKE. The text must come
  // back unchanged from every field it is stored in.
  const std::string nasty = "x'); DROP TABLE accounts; -- \" OR 1=1 %_";
  const std::string email = "o'brien%_--x@example.org";
  const auto token = make_account(email, nasty);
  // The same text serves as password and as label of the sign-in, so those two fields are tried as
  // well.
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
  // Unescaped, the path reads x' OR '1'='1. Pasted into a DELETE, that condition would be true for
  // every row, so the one ticket still being there shows it was compared as plain text.
  EXPECT_EQ(desk.body["tickets"].size(), 1u);
  expect_failure(post("/login", {{"email", "' OR '1'='1@example.org"}, {"password", nasty}}), 403,
                 "Wrong email or password.");
  expect_failure(post("/password", {{"current", "' OR '1'='1"}, {"new", nasty + "2"}}, token), 403,
                 "Your current password isn't right.");
  // Counted in the database itself, which shows that the tables still exist and hold exactly the
  // one row made here.
  EXPECT_EQ(count_rows("SELECT count(*) FROM accounts"), 1);
  EXPECT_EQ(count_rows("SELECT count(*) FROM contacts"), 1);
}

TEST_P(Api, DeletingTheAccountRemovesEverythingOfIt) {
  start();
  // A second account with data of its own, to show that the deletion takes nothing from others.
  const auto keep = make_account("judy@example.org");
  post("/contacts", {{"device_id", "999888777"}, {"name", "Other's"}}, keep);
  const auto token = make_account("mallory@example.org");
  const auto other = login("mallory@example.org");
  post("/contacts", {{"device_id", "123456789"}, {"name", "PC"}}, token);
  post("/support/tickets", {{"note", "n"}}, token);
  auto host = register_host(port(), "555444333", key_of('d'));
  // The computer is linked with the other sign-in, not with the token that deletes the account, so
  // the news must reach it across sign-ins.
  host->send({{"type", "account"}, {"token", other}});
  EXPECT_EQ(host->expect("account")["email"], "mallory@example.org");

  // A live token is not enough to delete an account; the password is asked for again.
  expect_failure(post("/delete", {{"current", "wrong horse"}}, token), 403, "Your password isn't right.");
  ASSERT_EQ(post("/delete", {{"current", "correct horse"}}, token).status, 200u);
  auto told = host->expect("account");
  // The host is told over its open connection, without asking: a null email means that it no
  // longer belongs to an account.
  EXPECT_TRUE(told["email"].is_null());
  EXPECT_EQ(told["error"], "The account of this computer was deleted.");
  EXPECT_EQ(get("", token).status, 401u);
  EXPECT_EQ(get("", other).status, 401u);
  EXPECT_EQ(post("/login", {{"email", "mallory@example.org"}, {"password", "correct horse"}}).status, 403u);
  for (const char* table : {"sign_ins", "codes", "contacts", "computers", "history", "desks", "tickets", "waiting"}) {
    // The deleted account's id can't be looked up any more, so this counts the rows that belong to
    // anyone but Judy. If her account were gone too, the subquery would give NULL and every count
    // would be 0, which is why the two checks after the loop are needed.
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

TEST_P(Api, TheDatabaseHoldsOnlyHashes) {
  start();
  const std::string password = "unusual passphrase 4711";
  const auto token = make_account("kim@example.org", password);
  // From here the test gathers one secret of each kind: the password, two tokens and a code that
  // has not been used.
  const auto second = login("kim@example.org", password);
  let_a_minute_pass();
  post("/code", {{"email", "kim@example.org"}, {"purpose", "reset"}});
  const auto live_code = code_from_mail("kim@example.org", 2);
  // The sign-up code was removed when it was used, so the single row is the reset code. Without a
  // live code in the table, the search for it below would prove nothing.
  EXPECT_EQ(count_rows("SELECT count(*) FROM codes"), 1);
  EXPECT_EQ(count_rows("SELECT count(*) FROM accounts WHERE password_hash LIKE '$argon2id$%'"), 1);
  server_.stop();  // everything on disk
  const auto stored = stored_bytes();
  ASSERT_FALSE(stored.empty());
  // Finding the address shows that the bytes searched really are the stored account. Otherwise the
  // checks for missing secrets could pass on the wrong data.
  EXPECT_NE(stored.find("kim@example.org"), std::string::npos);
  for (const auto& secret : {password, token, second, live_code}) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
  }
}

TEST_P(Api, LimitsAnswerTheirSentences) {
  // Low limits, so that both can be reached with a few calls: three attempts a minute for one
  // address and four for one account.
  start({"--sign-ins-per-minute", "3", "--sign-ins-per-account", "4"});
  const auto token = make_account("lee@example.org");  // signup and verify take two attempts
  // Always the same account with a wrong password; only the address the call comes from varies.
  auto attempt = [&](const std::string& source) {
    return post("/login", {{"email", "lee@example.org"}, {"password", "wrong horse"}}, "", source);
  };
  // The budgets refill while a loaded machine hashes (one attempt every 20 s and 15 s here), so
  // a wrong password may be answered a few more times than the budget before the limit speaks;
  // what is checked is that it does, and with its sentence.
  const auto began = std::chrono::steady_clock::now();
  // The most attempts that can have come back since the start, rounded up. After 30 seconds at 3 a
  // minute that is 1.5, cut to 1, plus 1, so 2.
  auto refilled = [&](unsigned per_minute) {
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return static_cast<int>(elapsed * per_minute / 60.0) + 1;
  };
  // Tries until the answer is no longer "wrong password"; the last answer and the count of wrong ones.
  auto until_limited = [&](auto next_source, unsigned budget, unsigned per_minute) {
    int wrong = 0;
    ApiReply reply;
    while ((reply = attempt(next_source())).status == 403u && wrong <= int(budget) + refilled(per_minute)) ++wrong;
    return std::pair{reply, wrong};
  };
  auto [by_address, wrong_from_one] = until_limited([] { return std::string("127.0.0.1"); }, 3, 3);
  expect_failure(by_address, 429, "Too many attempts. Wait a few minutes.");
  EXPECT_GE(wrong_from_one, 1) << "the address had one attempt left after the two of the account's making";
  // Other addresses may try, each with a budget of its own, until the account's budget is spent.
  int next_address = 2;
  auto [by_account, wrong_from_others] = until_limited([&] { return fmt::format("127.0.0.{}", next_address++); }, 4, 4);
  expect_failure(by_account, 429, "Too many attempts. Wait a few minutes.");
  EXPECT_GE(wrong_from_others, 1) << "the account had one attempt left";
  // Signed-in calls that need no password are not counted.
  EXPECT_EQ(get("", token).status, 200u);

  // Fifty open links are allowed and the next is refused. These calls also go far beyond the
  // sign-in limits set above without touching them.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(post("/support/tickets", {{"note", ""}}, token).status, 200u);
  expect_failure(post("/support/tickets", {{"note", ""}}, token), 409,
                 "You have too many open links. Delete some first.");
  for (int i = 0; i < 500; ++i) {
    // Counting up from 100000000 keeps every ID at nine digits and different from the others; a
    // repeated one would only rename a contact and leave the book short of full.
    ASSERT_EQ(post("/contacts", {{"device_id", fmt::format("{}", 100000000 + i)}, {"name", "n"}}, token).status, 200u);
  }
  expect_failure(post("/contacts", {{"device_id", "999999999"}, {"name", "n"}}, token), 409,
                 "Your address book is full.");
  // A known one may still be renamed.
  EXPECT_EQ(post("/contacts", {{"device_id", "100000000"}, {"name", "renamed"}}, token).status, 200u);
}

TEST_P(Api, CorsOnlyForTheDesktopPages) {
  start();
  using boost::beast::http::verb;
  // The question a browser asks before it sends the real request; it has no body and must be
  // answered without a sign-in.
  auto preflight = http_call(port(), verb::options, "/api/account/login", "",
                             {{"Origin", "kestro://app"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(preflight.status, 204u);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "kestro://app");
  // The token travels in the Authorization header, which a browser sends across origins only if
  // the preflight answer allows it.
  EXPECT_NE(preflight.header("Access-Control-Allow-Headers").find("Authorization"), std::string::npos);
  // An empty object can't sign anyone in. The header must be on such answers too, or the page
  // could not read the sentence that tells the user what went wrong.
  auto answer = http_call(port(), verb::post, "/api/account/login", "{}", {{"Origin", "kestro://app"}});
  EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "kestro://app");
  auto foreign = http_call(port(), verb::options, "/api/account/login", "", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign.status, 403u);
  EXPECT_EQ(foreign.header("Access-Control-Allow-Origin"), "");
  // The header is left out for a foreign origin on the call itself as well, not just on the
  // preflight; without it the browser keeps the answer from the page.
  answer = http_call(port(), verb::post, "/api/account/login", "{}", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "");
  // The web site itself has none.
  auto page = http_call(port(), verb::get, "/", "", {{"Origin", "kestro://app"}});
  EXPECT_EQ(page.header("Access-Control-Allow-Origin"), "");
}

// A viewer's connect reaches the registered host, and its offer and answer are relayed both ways.
void expect_relayed(std::uint16_t port, WsClient& host, const std::string& device_id) {
  // Needs a host that is already registered under device_id. The viewer's connection lasts only
  // for this call.
  WsClient viewer(port);
  viewer.send({{"type", "connect"}, {"device_id", device_id}, {"password", "pw"}, {"client", "web"}});
  viewer.expect("pending");
  // The server names the session when it passes the connect on. The host repeats that sid in its
  // offer to reach this viewer, while the viewer's own answer carries none.
  const std::string sid = host_expect(host, "connect")["sid"];
  host.send({{"type", "offer"}, {"sid", sid}, {"sdp", "offer-sdp"}});
  EXPECT_EQ(viewer.expect("offer")["sdp"], "offer-sdp");
  viewer.send({{"type", "answer"}, {"sdp", "answer-sdp"}});
  EXPECT_EQ(host_expect(host, "answer")["sdp"], "answer-sdp");
}

class OnPostgres : public AccountServer {
 protected:
  // Set in the constructor, which GoogleTest runs before SetUp and the test body, so the store is
  // chosen before the server starts.
  OnPostgres() { store_ = Store::postgresql; }
};

// Shows what depends on the database and what doesn't: account calls answer 503 while it is down,
// but a host that registered before the outage can still be reached.
TEST_F(OnPostgres, AnOutageAnswersAccountCallsInASentenceWhileHostsStillSignal) {
  start();
  const auto token = make_account("pat@example.org");
  auto host = register_host(port(), "321321321", key_of('a'));

  postgres_->stop();
  // A good token gets a 503 here and not a 401, so a page doesn't take an outage for a sign-in
  // that has ended.
  expect_failure(
      get("", token), 503,
      "Accounts are out of reach for a moment: the server cannot reach its database. Try again in a minute.");
  expect_failure(
      post("/login", {{"email", "pat@example.org"}, {"password", "correct horse"}}), 503,
      "Accounts are out of reach for a moment: the server cannot reach its database. Try again in a minute.");
  // The registered host is still reached and its messages still relayed.
  expect_relayed(port(), *host, "321321321");

  // Back: the calls find it again at once, the account intact. A worker whose connection
  // dropped connects again on the call that finds it dropped (or finds it closed by the
  // server), so every call is answered, the first one included, whichever worker takes it.
  ASSERT_TRUE(postgres_->start());
  for (int i = 0; i < 8; ++i) {
    const auto answer = get("", token);
    ASSERT_EQ(answer.status, 200u) << "call " << i + 1 << " after the database came back: " << answer.body.dump();
  }
  EXPECT_EQ(get("", token).body["email"], "pat@example.org");
}

TEST_F(OnPostgres, AStatementHeldUpInTheDatabaseHoldsOnlyItsOwnCall) {
  start();
  const auto token = make_account("sam@example.org");
  auto host = register_host(port(), "432432432", key_of('d'));

  // Another client holds the contacts table: every statement on it waits.
  PGconn* holder = PQconnectdb(postgres_->url(postgres_database_).c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
  PQclear(PQexec(holder, "BEGIN"));
  // This mode conflicts with every other lock, even that of a plain SELECT, and it is held until
  // the transaction ends, hence the BEGIN before it.
  PGresult* locked = PQexec(holder, "LOCK TABLE contacts IN ACCESS EXCLUSIVE MODE");
  ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQerrorMessage(holder);
  PQclear(locked);
  ApiReply held;
  // The account answer lists the contacts, so this call gets stuck on the lock and needs a thread
  // of its own. The thread writes held, which may be read only after the join.
  std::thread caller([&] { held = get("", token); });
  // Counts the connections to this test's database that are waiting for a lock, as the database
  // itself sees them.
  const auto waiting_on_lock = [&] {
    return postgres_
        ->execute(
            postgres_database_,
            "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()")
        .value_or("0");
  };
  // Going on before the call is really stuck would prove nothing, as the checks below could then
  // run while the server was still idle.
  ASSERT_TRUE(wait_until([&] { return waiting_on_lock() == "1"; }))
      << "the account call's statement never waited on the lock; waiting: " << waiting_on_lock();

  // Meanwhile the node signals: presence, a viewer's connect and the relay both ways.
  WsClient presence(port());
  presence.send({{"type", "presence"}, {"ids", {"432432432"}}});
  EXPECT_EQ(presence.expect("presence")["online"], json::array({"432432432"}));
  expect_relayed(port(), *host, "432432432");
  // And account calls that need no held table are answered.
  EXPECT_EQ(get("/history", token).status, 200u);

  // Let go: the held call answers as it would have.
  PQclear(PQexec(holder, "ROLLBACK"));
  // Only after the rollback: while the lock is held the call can't finish, and the join would wait
  // with it.
  caller.join();
  PQfinish(holder);
  EXPECT_EQ(held.status, 200u) << held.body.dump();
  EXPECT_EQ(held.body.value("email", ""), "sam@example.org");
}

TEST_F(OnPostgres, NodesOnOneDatabaseShareDevicesAndAccounts) {
  start();
  const auto token = make_account("quinn@example.org");
  auto host = register_host(port(), "654654654", key_of('b'));
  // A second node on the same database (the schema is there already and stays as it is).
  TempDir other_data;
  ServerProgram other;
  // The second node has its own data directory and shares only the database, so whatever it knows
  // of the first node's account and device comes from there.
  ASSERT_TRUE(other.start(other_data.path(), {"--store", postgres_->url(postgres_database_), "--hash-threads", "1"}))
      << other.log();
  EXPECT_EQ(
      http_call(other.port(), boost::beast::http::verb::get, "/api/account", "", {{"Authorization", "Bearer " + token}})
          .body.value("email", ""),
      "quinn@example.org");
  // The ID is bound to its key on every node.
  WsClient impostor(other.port());
  // The ID was registered on the first node with another key. The refusal here shows that the
  // binding is looked up in the shared database and not in one node's memory.
  impostor.send({{"type", "register"},
                 {"device_id", "654654654"},
                 {"device_key", key_of('c')},
                 {"name", "x"},
                 {"version", "0.13.0"}});
  impostor.expect("error");
  // The refused registration left no row behind.
  EXPECT_EQ(count_rows("SELECT count(*) FROM devices"), 1);
  // The helper returns whatever single number a query gives, here the schema version and not a
  // count.
  EXPECT_EQ(count_rows("SELECT version FROM kestro_schema"), account::AccountStore::schema_version());
}

TEST(StoreSetting, AServerThatCannotBeReachedStopsTheStartWithoutRepeatingThePassword) {
  TempDir dir;
  ServerProgram server;
  // A host that begins with a slash is taken by libpq as the directory of a Unix socket. This one
  // doesn't exist, so the connection fails without any network, and the timeout bounds the wait.
  ASSERT_FALSE(server.start(dir.path(), {"--store", "postgresql://kestro:hunter2@/kestro?host=" +
                                                        (dir.path() / "nowhere").string() + "&connect_timeout=2"}));
  // Waits for the message because the server's output may arrive only after start has returned.
  EXPECT_TRUE(wait_until([&] { return server.log().find("connect to the PostgreSQL server") != std::string::npos; }))
      << server.log();
  EXPECT_EQ(server.log().find("hunter2"), std::string::npos) << server.log();
}

// Runs every TEST_P above twice, once on SQLite and once on PostgreSQL. The tests on the
// OnPostgres fixture are not part of this and run once.
INSTANTIATE_TEST_SUITE_P(EachStore, Api, ::testing::Values(Store::sqlite, Store::postgresql), store_name);

}  // namespace
}  // namespace kestro::server::testing
