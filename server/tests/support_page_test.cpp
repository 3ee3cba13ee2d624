// The support page a support link opens, on the real kestro-server: it names the supporter
// the link belongs to, and a link that opens no desk gets a page that says so.

#include "account_fixture.hpp"

namespace kestro::server::testing {
namespace {

using SupportPage = AccountServer;

TEST_F(SupportPage, NamesTheSupporterOfTheLinkAndRefusesOtherCodes) {
  start();
  const auto token = make_account("grace@example.org");
  auto renamed = post("/support/link", {{"name", "Grace <Help> & Co"}, {"handle", "grace-help"}}, token);
  ASSERT_EQ(renamed.status, 200u) << renamed.body.dump();
  auto ticket = post("/support/tickets", {{"note", "For Mum"}}, token);
  ASSERT_EQ(ticket.status, 200u);
  const auto one_off = ticket.body["tickets"][0]["code"].get<std::string>();

  // The desk's own link and a one-off link both name the supporter, escaped, with the link name.
  for (const auto& code : {std::string("grace-help"), std::string("Grace-Help"), one_off}) {
    SCOPED_TRACE(code);
    auto page = http_get(port(), "/s/" + code);
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(page.body.find("{{"), std::string::npos);
    EXPECT_EQ(page.body.find("<Help>"), std::string::npos);
    EXPECT_NE(page.body.find("<title>Kestro support · Grace &lt;Help&gt; &amp; Co</title>"), std::string::npos);
    EXPECT_NE(page.body.find("<b data-no-i18n data-var=\"name\">Grace &lt;Help&gt; &amp; Co</b> (support link <code "
                             "data-no-i18n data-var=\"handle\">grace-help</code>)"),
              std::string::npos);
    EXPECT_EQ(page.body.find("Someone you asked for help"), std::string::npos);
    // No downloads are configured: the page says what to do instead of linking to nothing.
    EXPECT_EQ(page.body.find("href=\"/downloads/\""), std::string::npos);
    EXPECT_NE(page.body.find("This server offers no downloads."), std::string::npos);
  }

  // A desk without a chosen name is named by its link name only, never by the address.
  const auto other = make_account("heidi@example.org");
  const auto handle = get("/support", other).body["handle"].get<std::string>();
  auto unnamed = http_get(port(), "/s/" + handle);
  EXPECT_EQ(unnamed.status, 200u);
  EXPECT_NE(unnamed.body.find(fmt::format("the supporter <b data-no-i18n data-var=\"handle\">{}</b>", handle)),
            std::string::npos);
  EXPECT_EQ(unnamed.body.find("heidi@example.org"), std::string::npos);

  // Made-up, hostile and expired codes get the page for a link that does not work.
  sql("UPDATE tickets SET expires = 1");
  for (const auto& code : {std::string("made-up-code"), std::string("%3Cscript%3E%22x'&"), one_off}) {
    SCOPED_TRACE(code);
    auto page = http_get(port(), "/s/" + code);
    EXPECT_EQ(page.status, 404u);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<h1>This support link doesn't work</h1>"), std::string::npos);
    EXPECT_NE(page.body.find("That support code isn't valid or has expired. Ask for a new link."), std::string::npos);
    EXPECT_EQ(page.body.find("<script>"), std::string::npos);
    EXPECT_EQ(page.body.find("Grace"), std::string::npos);
  }
}

TEST_F(SupportPage, OffersTheDownloadsPageWhenTheServerHasOne) {
  const auto downloads = dir_.path() / "downloads";
  std::filesystem::create_directories(downloads);
  std::ofstream(downloads / "index.html") << "<h1>Downloads</h1>";
  start({"--downloads", downloads.string()});
  const auto token = make_account("ivan@example.org");
  const auto handle = get("/support", token).body["handle"].get<std::string>();
  auto page = http_get(port(), "/s/" + handle);
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("<a class=\"btn\" href=\"/downloads/\">Download Kestro for Linux</a>"), std::string::npos);
  EXPECT_EQ(http_get(port(), "/downloads/").status, 200u);
}

}  // namespace
}  // namespace kestro::server::testing
