// The web site and the embedded assets.

#include "site.hpp"

#include <fmt/format.h>

#include <fstream>

#include "account/account_service.hpp"
#include "harness.hpp"
#include "ui/ui_assets.hpp"

namespace kestro::server::testing {
namespace {

// A minimal page with the two placeholders the site fills in. It is served as /support.html, so
// the tests that search a reply for "{{" are checking that no placeholder was left unfilled.
const char* kTemplate =
    "<html><head><title>{{title}}</title></head><body><div class=\"card\">\n{{body}}\n</div></body></html>";

// Each asset has a short text of its own, so the body of a reply shows which asset a route picked.
// /assets/hero.webp is not in the list, which is why requests for it below end in a 404.
AssetLookup site_fixtures() {
  return fixture_assets({
      {"/landing.html", {"landing page", "text/html; charset=utf-8"}},
      {"/index.html", {"browser viewer", "text/html; charset=utf-8"}},
      {"/privacy.html", {"privacy page", "text/html; charset=utf-8"}},
      {"/support.html", {kTemplate, "text/html; charset=utf-8"}},
      {"/viewer.js", {"// viewer", "text/javascript; charset=utf-8"}},
      {"/favicon.svg", {"<svg/>", "image/svg+xml"}},
  });
}

class Site : public ::testing::Test {
 protected:
  // Each ofstream is a temporary that closes at the end of its statement, so both files are
  // complete on disk before the server starts.
  void SetUp() override {
    std::filesystem::create_directories(downloads_.path());
    std::ofstream(downloads_.path() / "latest.json") << R"({"version":"0.14.0"})";
    std::ofstream(downloads_.path() / ".hidden") << "no";
    Settings settings;
    settings.data_dir = data_.path();
    settings.downloads_dir = downloads_.path();
    server_ = std::make_unique<RunningServer>(settings, site_fixtures());
  }
  TempDir data_;
  TempDir downloads_;
  // Declared after the two folders so that it is destroyed first: members go in reverse order, and
  // the server must not outlive the folders it was given.
  std::unique_ptr<RunningServer> server_;
};

TEST_F(Site, ServesPagesAndAssetsWithTheirContentTypes) {
  struct Case {
    const char* target;
    unsigned status;
    const char* content_type;
    // Null means the body is not compared; the 404 rows use it, and the wording of those pages is
    // checked in the tests further down.
    const char* body;
  };
  // The query string must not affect which page is picked, as /connect with and without one shows.
  // In the dot-dot rows, "..%2Flatest.json" decodes to "../latest.json", and
  // "/downloads/../downloads/latest.json" resolves to a file that exists; both must still be a
  // 404. The hidden file exists as well, so its 404 comes from the leading dot and not from a
  // missing file.
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", "landing page"},
      {"/connect", 200, "text/html; charset=utf-8", "browser viewer"},
      {"/connect?id=123456789&relay", 200, "text/html; charset=utf-8", "browser viewer"},
      {"/privacy", 200, "text/html; charset=utf-8", "privacy page"},
      {"/viewer.js", 200, "text/javascript; charset=utf-8", "// viewer"},
      {"/favicon.svg", 200, "image/svg+xml", "<svg/>"},
      {"/downloads/latest.json", 200, "application/json", R"({"version":"0.14.0"})"},
      {"/downloads/.hidden", 404, "text/html; charset=utf-8", nullptr},
      {"/downloads/..%2Flatest.json", 404, "text/html; charset=utf-8", nullptr},
      {"/downloads/../downloads/latest.json", 404, "text/html; charset=utf-8", nullptr},
      {"/assets/hero.webp", 404, "text/html; charset=utf-8", nullptr},
      {"/nothing-here", 404, "text/html; charset=utf-8", nullptr},
      {"/s/", 404, "text/html; charset=utf-8", nullptr},
  };
  for (const auto& c : cases) {
    auto reply = http_get(server_->port(), c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.content_type, c.content_type) << c.target;
    if (c.body) {
      EXPECT_EQ(reply.body, c.body) << c.target;
    }
  }
}

TEST_F(Site, DownloadLinksOutOfTheFolderAreRefused) {
  TempDir outside;
  std::ofstream(outside.path() / "secret.txt") << "private";
  std::ofstream(downloads_.path() / "kestro-0.14.0.deb") << "package";
  // The link itself lies in the downloads folder and its target exists, so a plain existence check
  // would serve it. Only looking at where the link leads gives the 404.
  std::filesystem::create_symlink(outside.path() / "secret.txt", downloads_.path() / "secret.txt");
  std::filesystem::create_symlink("/etc/passwd", downloads_.path() / "passwd.txt");
  // A relative target is resolved against the folder that holds the link, so this one ends at the
  // package next to it.
  std::filesystem::create_symlink("kestro-0.14.0.deb", downloads_.path() / "kestro-latest.deb");
  for (const auto* target : {"/downloads/secret.txt", "/downloads/passwd.txt"}) {
    auto reply = http_get(server_->port(), target);
    EXPECT_EQ(reply.status, 404u) << target;
    // The status alone is not enough: the error page must not carry the target's content either.
    // "private" is the text of secret.txt, and "root:" is how an entry of the passwd file begins.
    EXPECT_EQ(reply.body.find("private"), std::string::npos) << target;
    EXPECT_EQ(reply.body.find("root:"), std::string::npos) << target;
  }
  // A link that stays inside the folder is served.
  auto latest = http_get(server_->port(), "/downloads/kestro-latest.deb");
  EXPECT_EQ(latest.status, 200u);
  EXPECT_EQ(latest.body, "package");
}

TEST_F(Site, ASupportLinkOfNoDeskGetsThePageThatSaysSo) {
  // The pages naming a supporter are the account tests' (support_page_test.cpp).
  auto reply = http_get(server_->port(), "/s/ab-12");
  EXPECT_EQ(reply.status, 404u);
  EXPECT_EQ(reply.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(reply.body.find("{{"), std::string::npos);
  EXPECT_NE(reply.body.find("<title>Kestro support · link not valid</title>"), std::string::npos);
  EXPECT_NE(reply.body.find("<h1>This support link doesn't work</h1>"), std::string::npos);

  // The code decodes to <script>"x'& and a trailing slash. Both the raw and the escaped tag must
  // be missing, so the page may not repeat the code at all, not even escaped.
  auto hostile = http_get(server_->port(), "/s/%3Cscript%3E%22x'&/");
  EXPECT_EQ(hostile.status, 404u);
  EXPECT_EQ(hostile.body.find("<script>"), std::string::npos);
  EXPECT_EQ(hostile.body.find("&lt;script&gt;"), std::string::npos);
}

TEST_F(Site, ADeadAddressGetsAPageThatLeadsHome) {
  // "/downloads/" is a dead address here because the folder holds no index.html; the support page
  // tests add one and get a 200 for the same path.
  for (const auto* target : {"/nothing-here", "/downloads/", "/assets/hero.webp"}) {
    auto reply = http_get(server_->port(), target);
    EXPECT_EQ(reply.status, 404u) << target;
    EXPECT_EQ(reply.content_type, "text/html; charset=utf-8") << target;
    EXPECT_NE(reply.body.find("<title>Kestro · page not found</title>"), std::string::npos) << target;
    EXPECT_NE(reply.body.find("<h1>This page doesn't exist</h1>"), std::string::npos) << target;
    EXPECT_NE(reply.body.find("href=\"/\""), std::string::npos) << target;
  }
  EXPECT_EQ(http_get(server_->port(), "/nothing-here").body.find("{{"), std::string::npos);
}

TEST(SiteHelpers, FillTemplateReplacesEachPlaceholderOnceInOnePass) {
  // The value of the title is itself a placeholder. Replacing one key after the other would turn
  // the inserted {{body}} into B and give "<t>B</t>B"; a single pass over the template never looks
  // at inserted text again.
  EXPECT_EQ(fill_template("<t>{{title}}</t>{{body}}", {{"{{title}}", "{{body}}"}, {"{{body}}", "B"}}),
            "<t>{{body}}</t>B");
  // The order of the pairs does not matter: the body comes first in the text but second in the
  // list.
  EXPECT_EQ(fill_template("{{body}} and {{title}}", {{"{{title}}", "T"}, {"{{body}}", "B"}}), "B and T");
  EXPECT_EQ(fill_template("none", {{"{{title}}", "T"}}), "none");
  EXPECT_EQ(html_escape("a&<>\"'b"), "a&amp;&lt;&gt;&quot;&#39;b");
  // One bad escape fails the whole string, even though "%41" before it is a valid "A". The caller
  // gets nullopt and no partly decoded text.
  EXPECT_EQ(percent_decode("%41%zz"), std::nullopt);
  EXPECT_EQ(percent_decode("a%2Fb"), "a/b");
}

TEST(EmbeddedAssets, EveryFileOfTheFolderIsEmbeddedAsItStands) {
  // The test needs this variable to point at the source tree and fails without it, so that a wrong
  // setup cannot pass as an empty folder.
  const char* source = std::getenv("KESTRO_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::filesystem::path ui = std::filesystem::path(source) / "ui";
  std::size_t on_disk = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(ui)) {
    if (!entry.is_regular_file()) continue;
    // generic_string uses forward slashes, which is the form asset paths have after the leading
    // "/".
    auto relative = std::filesystem::relative(entry.path(), ui).generic_string();
    auto name = entry.path().filename().string();
    // These are the files that must stay out of the program: tests, the embedding code, build
    // files and anything hidden. The search for "/." catches hidden names at any depth below the
    // top, and starts_with(".") those at the top itself. A new kind of file that should not be
    // embedded has to be added here too.
    if (relative.starts_with("tests/") || relative.starts_with("embed/") || name == "CMakeLists.txt" ||
        name.ends_with(".cmake") || relative.find("/.") != std::string::npos || relative.starts_with(".")) {
      EXPECT_FALSE(ui::find_asset("/" + relative)) << relative;
      continue;
    }
    ++on_disk;
    auto asset = ui::find_asset("/" + relative);
    // ASSERT and not EXPECT, because the lines below dereference the asset.
    ASSERT_TRUE(asset) << relative;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(asset->bytes, bytes) << relative;
    EXPECT_EQ(asset->content_type, ui::content_type_for(name));
  }
  // The loop proves that each file on disk is embedded. Equal counts add the other direction: an
  // asset whose file has been deleted would make the embedded list longer.
  EXPECT_EQ(ui::asset_paths().size(), on_disk);
}

// The number of history entries is taken from AccountLimits, so changing the limit without editing
// the page fails here. The phrases are matched literally, which means that rewording the page
// calls for a change in this test.
TEST(EmbeddedPages, ThePrivacyPageSaysWhatTheServerDoes) {
  auto page = ui::find_asset("/privacy.html");
  ASSERT_TRUE(page);
  const std::string text(page->bytes);
  // The history the account keeps is its newest entries, of any age.
  EXPECT_NE(text.find(fmt::format("newest {} entries", account::AccountLimits::kHistoryKept)), std::string::npos);
  // The host's user sees the viewer's address in the request.
  EXPECT_NE(text.find("the person there sees it in the connection request"), std::string::npos);
  // Nothing the server or the programs lack: no age limit of the history, no crash-report
  // setting, no font host, no other platform's program.
  for (const char* claim : {"90 days", "90-day", "Crash reports can be turned off", "Google", "Windows"}) {
    EXPECT_EQ(text.find(claim), std::string::npos) << claim;
  }
}

TEST(EmbeddedAssets, ContentTypes) {
  // "hero.WEBP" shows that the case of the extension is ignored. An unknown extension and a name
  // without one both fall back to application/octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html; charset=utf-8"}, {"viewer.js", "text/javascript; charset=utf-8"},
      {"theme.css", "text/css; charset=utf-8"},   {"favicon.svg", "image/svg+xml"},
      {"latest.json", "application/json"},        {"hero.WEBP", "image/webp"},
      {"kestro.bin", "application/octet-stream"}, {"no-extension", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(ui::content_type_for(name), type) << name;
}

}  // namespace
}  // namespace kestro::server::testing
