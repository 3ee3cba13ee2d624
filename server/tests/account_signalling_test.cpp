// The account and support legs of signalling on the real kestro-server: a host linked to
// an account, a device waiting on a support desk, and viewers vouched for by their token.

#include "account_fixture.hpp"

namespace kestro::server::testing {
namespace {

using Legs = AccountServer;

// A viewer's connect with a token; answers the host's "connect".
json connect_with_token(std::uint16_t port, WsClient& host, std::unique_ptr<WsClient>& viewer, const std::string& id,
                        const std::string& token, const std::string& password = "") {
  // This replaces the viewer the caller held, so the host may first see an "end" for the old one;
  // host_expect passes over it.
  viewer = std::make_unique<WsClient>(port);
  viewer->send(
      {{"type", "connect"}, {"device_id", id}, {"password", password}, {"token", token}, {"client", "windows"}});
  viewer->expect("pending");
  // The answer carries the sid that the host must repeat in its offer for this viewer.
  return host_expect(host, "connect");
}

TEST_F(Legs, AHostLinkedToAnAccountIsVouchedForToThatAccountOnly) {
  start();
  const auto desktop_token = make_account("olga@example.org");
  // A second sign-in of the same account. The host is linked with one token and the viewer shows
  // the other, so the match is made by account and not by token.
  const auto viewer_token = login("olga@example.org", "correct horse", "Web browser");
  const auto stranger = make_account("peggy@example.org");
  auto host = register_host(port(), "123456789", key_of('a'));
  host->send({{"type", "account"}, {"token", desktop_token}});
  auto linked = host_expect(*host, "account");
  EXPECT_EQ(linked["email"], "olga@example.org");
  EXPECT_TRUE(linked["error"].is_null());

  auto account = get("", viewer_token);
  EXPECT_EQ(account.body["computers"], (json::array({{{"id", "123456789"}, {"name", "test-pc"}, {"online", true}}})));

  std::unique_ptr<WsClient> viewer;
  auto connect = connect_with_token(port(), *host, viewer, "123456789", viewer_token);
  EXPECT_EQ(connect["account"], "olga@example.org");
  EXPECT_TRUE(connect["support"].is_null());
  EXPECT_EQ(connect["password"], "");
  // The host's offer makes it a connection of the history, ended when the viewer goes.
  host->send({{"type", "offer"}, {"sid", connect["sid"]}, {"sdp", "v=0"}});
  // The offer and the end travel on different sockets. Waiting for the offer here keeps the
  // viewer's end from reaching the server before it.
  viewer->expect("offer");
  viewer->send({{"type", "end"}});
  host->expect("end");
  // While the history is still empty, [0] gives a null whose "ended" is null as well, so this
  // waits both for the entry to appear and for it to be closed.
  ASSERT_TRUE(wait_until([&] { return !get("/history", viewer_token).body["history"][0]["ended"].is_null(); }));
  auto entry = get("/history", viewer_token).body["history"][0];
  EXPECT_EQ(entry["device_id"], "123456789");
  EXPECT_EQ(entry["device_name"], "test-pc");
  EXPECT_EQ(entry["client"], "windows");
  EXPECT_EQ(entry["direction"], "out");
  EXPECT_EQ(entry["by"], "olga@example.org");
  // Equal times are allowed, as the connection may begin and end within one tick of the clock.
  EXPECT_LE(entry["started"].get<std::int64_t>(), entry["ended"].get<std::int64_t>());

  // With a password the host decides as ever; another account's token and no token get nothing.
  auto with_password = connect_with_token(port(), *host, viewer, "123456789", viewer_token, "pw");
  EXPECT_TRUE(with_password["account"].is_null());
  auto other = connect_with_token(port(), *host, viewer, "123456789", stranger);
  EXPECT_TRUE(other["account"].is_null());
  // Someone else's connection to this computer is in its account's history.
  host->send({{"type", "offer"}, {"sid", other["sid"]}, {"sdp", "v=0"}});
  viewer->expect("offer");
  // Three viewers have connected by now, but the one with a password never got an offer. Only the
  // two that did are counted.
  ASSERT_TRUE(wait_until([&] { return get("/history", viewer_token).body["history"].size() == 2; }));
  // The newest entry comes first. Its direction is seen from the account that reads it: "out" when
  // its own user connected, "in" when somebody else reached its computer. This viewer is still
  // connected, so "ended" is null.
  auto incoming = get("/history", viewer_token).body["history"][0];
  EXPECT_EQ(incoming["direction"], "in");
  EXPECT_EQ(incoming["by"], "peggy@example.org");
  EXPECT_TRUE(incoming["ended"].is_null());
  auto anonymous = connect_with_token(port(), *host, viewer, "123456789", "");
  EXPECT_TRUE(anonymous["account"].is_null());

  // Removing the computer from the account tells the host; so does the host's own sign-out.
  auto removed = post("/computers/123456789/delete", json::object(), viewer_token);
  // The reply already holds the list without the computer; the host learns of it through a message
  // it did not ask for.
  EXPECT_EQ(removed.body["computers"], json::array());
  auto told = host_expect(*host, "account");
  EXPECT_TRUE(told["email"].is_null());
  EXPECT_EQ(told["error"], "This computer was taken out of your account.");
  // The host stays registered and reachable by its ID after the removal. Only the account's name
  // is missing from the request.
  auto after = connect_with_token(port(), *host, viewer, "123456789", viewer_token);
  EXPECT_TRUE(after["account"].is_null());
  // The same token links the computer again, so taking it out of the account did not end the
  // desktop's sign-in.
  host->send({{"type", "account"}, {"token", desktop_token}});
  EXPECT_EQ(host_expect(*host, "account")["email"], "olga@example.org");
  // An empty token is the host's own sign-out. It is answered with no email and no error, whereas
  // a removal by the account comes with a sentence to show.
  host->send({{"type", "account"}, {"token", ""}});
  auto signed_out = host_expect(*host, "account");
  EXPECT_TRUE(signed_out["email"].is_null());
  EXPECT_TRUE(signed_out["error"].is_null());
  EXPECT_EQ(get("", viewer_token).body["computers"], json::array());
}

TEST_F(Legs, EndedSignInsUnlinkTheirComputers) {
  start();
  const auto desktop_token = make_account("quinn@example.org");
  const auto web = login("quinn@example.org");
  auto host = register_host(port(), "222333444", key_of('b'));
  host->send({{"type", "account"}, {"token", desktop_token}});
  host_expect(*host, "account");
  // The password is changed with the web token, which stays valid. The desktop's token ends, and
  // the host linked by it is told without asking.
  ASSERT_EQ(post("/password", {{"current", "correct horse"}, {"new", "battery staple"}}, web).status, 200u);
  auto told = host_expect(*host, "account");
  EXPECT_TRUE(told["email"].is_null());
  EXPECT_EQ(told["error"], "Sign in again to add this computer to your account.");
  // Sending the ended token again gives the same sentence and does not restore the link.
  host->send({{"type", "account"}, {"token", desktop_token}});
  EXPECT_EQ(host_expect(*host, "account")["error"], "Sign in again to add this computer to your account.");
  // A token that was never issued, quotes and all, is simply an unknown one.
  host->send({{"type", "account"}, {"token", "' OR 1=1 --"}});
  EXPECT_TRUE(host_expect(*host, "account")["email"].is_null());
  // An empty array, and not null, also shows that the web sign-in still gets a proper answer after
  // the password change.
  EXPECT_EQ(get("", web).body["computers"], json::array());
}

TEST_F(Legs, ADeviceWaitingOnASupportLinkIsVouchedForToTheSupporter) {
  start();
  const auto supporter = make_account("rita@example.org");
  auto desk = post("/support/link", {{"name", "Rita's Desk"}, {"handle", "rita"}}, supporter);
  ASSERT_EQ(desk.status, 200u);
  auto customer = register_host(port(), "333444555", key_of('c'));
  // The code matches the handle "rita" whatever its case, and the line break in the note becomes a
  // space: "Printer\nbroken" is listed as "Printer broken".
  customer->send({{"type", "support"}, {"code", "RITA"}, {"note", "Printer\nbroken"}});
  auto joined = host_expect(*customer, "support");
  EXPECT_EQ(joined["supporter"], "Rita's Desk");
  EXPECT_TRUE(joined["error"].is_null());

  desk = get("/support", supporter);
  ASSERT_EQ(desk.body["waiting"].size(), 1u);
  // This refers into desk.body, so desk must not be assigned again while waiting is in use.
  const auto& waiting = desk.body["waiting"][0];
  EXPECT_EQ(waiting["device_id"], "333444555");
  EXPECT_EQ(waiting["name"], "test-pc");
  EXPECT_EQ(waiting["note"], "Printer broken");
  EXPECT_EQ(waiting["online"], true);
  EXPECT_GT(waiting["since"].get<std::int64_t>(), 0);

  std::unique_ptr<WsClient> viewer;
  auto connect = connect_with_token(port(), *customer, viewer, "333444555", supporter);
  EXPECT_EQ(connect["support"], "Rita's Desk");
  // The device is on the support list but not linked to the account, so the request names the desk
  // and leaves the account empty, although the token is the same kind as in the tests above.
  EXPECT_TRUE(connect["account"].is_null());
  const auto stranger = make_account("sam@example.org");
  EXPECT_TRUE(connect_with_token(port(), *customer, viewer, "333444555", stranger)["support"].is_null());

  // A new name reaches the waiting host, and requests carry it.
  post("/support/link", {{"name", "Rita Support"}, {"handle", "rita"}}, supporter);
  EXPECT_EQ(host_expect(*customer, "support")["supporter"], "Rita Support");
  EXPECT_EQ(connect_with_token(port(), *customer, viewer, "333444555", supporter)["support"], "Rita Support");

  // Someone who left shows as not online until removed; removing tells the host.
  customer->close();
  ASSERT_TRUE(wait_until([&] { return get("/support", supporter).body["waiting"][0]["online"] == false; }));
  // The device registers again under the same ID and key and asks for support anew, so the removal
  // below has a connected host to tell.
  customer = register_host(port(), "333444555", key_of('c'));
  customer->send({{"type", "support"}, {"code", "rita"}, {"note", ""}});
  host_expect(*customer, "support");
  auto removed = post("/support/waiting/333444555/delete", json::object(), supporter);
  EXPECT_EQ(removed.body["waiting"], json::array());
  auto told = host_expect(*customer, "support");
  EXPECT_TRUE(told["supporter"].is_null());
  EXPECT_EQ(told["error"], "The supporter closed this support request.");
  // Once removed from the list, the device is an ordinary one to the supporter: the connect still
  // arrives, but nobody is vouched for.
  EXPECT_TRUE(connect_with_token(port(), *customer, viewer, "333444555", supporter)["support"].is_null());

  customer->send({{"type", "support"}, {"code", "nobody-here"}, {"note", ""}});
  auto unknown = host_expect(*customer, "support");
  EXPECT_TRUE(unknown["supporter"].is_null());
  EXPECT_EQ(unknown["error"], "That support code isn't valid or has expired. Ask for a new link.");
}

TEST_F(Legs, AOneOffLinkServesOneDeviceForADay) {
  start();
  const auto supporter = make_account("tom@example.org");
  auto desk = post("/support/tickets", {{"note", "For Dad"}}, supporter);
  const std::string code = desk.body["tickets"][0]["code"];
  auto dad = register_host(port(), "444555666", key_of('d'));
  // A pasted link works as well as the bare code.
  dad->send({{"type", "support"}, {"code", desk.body["tickets"][0]["url"]}, {"note", ""}});
  // This supporter never set a desk name, so the device is shown the email address instead.
  EXPECT_EQ(host_expect(*dad, "support")["supporter"], "tom@example.org");
  // The same device may come back with it; another may not.
  dad->send({{"type", "support"}, {"code", code}, {"note", "again"}});
  EXPECT_EQ(host_expect(*dad, "support")["supporter"], "tom@example.org");
  // The code now belongs to the first device, so a second ID is refused even with the right code.
  auto other = register_host(port(), "555666777", key_of('e'));
  other->send({{"type", "support"}, {"code", code}, {"note", ""}});
  EXPECT_EQ(host_expect(*other, "support")["error"],
            "This one-off link was already used on another computer. Ask for a new one.");
  // Still one entry: the first device joining twice did not add another, and neither did the
  // refused one.
  EXPECT_EQ(get("/support", supporter).body["waiting"].size(), 1u);
  // Leaving support takes the device off the list.
  dad->send({{"type", "support"}, {"code", ""}, {"note", ""}});
  EXPECT_TRUE(host_expect(*dad, "support")["supporter"].is_null());
  EXPECT_EQ(get("/support", supporter).body["waiting"], json::array());
  // After 24 hours the link is gone.
  auto fresh = post("/support/tickets", {{"note", ""}}, supporter);
  const std::string fresh_code = fresh.body["tickets"][0]["code"];
  // A day is 86400 seconds, so moving the expiry back by 86401 puts a link made just now one
  // second or more in the past.
  sql("UPDATE tickets SET expires = expires - 86401");
  EXPECT_EQ(get("/support", supporter).body["tickets"], json::array());
  // The fresh link was never used, so this refusal can only come from its age; the first link
  // would be refused for belonging to another computer. An expired code gets the same sentence as
  // an unknown one.
  other->send({{"type", "support"}, {"code", fresh_code}, {"note", ""}});
  EXPECT_EQ(host_expect(*other, "support")["error"],
            "That support code isn't valid or has expired. Ask for a new link.");
}

}  // namespace
}  // namespace kestro::server::testing
