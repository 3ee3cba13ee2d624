// The web site's request handler on any request a client can send: every answer is a
// well-formed HTTP response, nothing outside the two served folders is ever read out,
// and text from the request reaches a page only escaped.

#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <optional>

#include "common/encoding.hpp"
#include "fuzz_check.hpp"
#include "site.hpp"
#include "ui/ui_assets.hpp"

namespace {

namespace http = boost::beast::http;
using namespace kestro::server;

// Planted in files that must not be served; finding it in a response means that one of them was
// read out.
constexpr std::string_view kSecret = "kestro-fuzz-secret-outside-the-folders";
// An unclosed tag opening, enough to show whether "<" from the request came through unescaped.
constexpr std::string_view kMarkup = "<x-fuzz";

struct Folders {
  std::filesystem::path root;
  Settings settings;
};

// Built on the first call and shared by all later inputs, so the files are written once per
// process.
const Folders& folders() {
  static const Folders made = [] {
    Folders f;
    const std::filesystem::path scratch = fuzz_scratch_folder("kestro-fuzz-site");
    f.root = scratch;
    std::filesystem::create_directories(f.root / "downloads");
    std::filesystem::create_directories(f.root / "assets");
    std::ofstream(f.root / "downloads" / "kestro.deb") << "package";
    std::ofstream(f.root / "assets" / "logo.png") << "logo";
    // Lies beside the two served folders, where a path such as "../secret.txt" would lead.
    std::ofstream(f.root / "secret.txt") << kSecret;
    // Lies inside a served folder, so staying within the folder is not enough: the dot file must
    // be withheld as well.
    std::ofstream(f.root / "downloads" / ".hidden") << kSecret;
    f.settings.data_dir = f.root;
    f.settings.downloads_dir = f.root / "downloads";
    f.settings.site_assets_dir = f.root / "assets";
    return f;
  }();
  return made;
}

// Drains the generator into one string. Each round has to consume exactly the bytes it copied:
// fewer would repeat output, and consuming none would loop forever.
std::string serialize(http::message_generator& generator) {
  std::string out;
  boost::beast::error_code ec;
  while (!generator.is_done()) {
    auto buffers = generator.prepare(ec);
    FUZZ_CHECK(!ec);
    std::size_t n = 0;
    for (auto b : buffers) {
      out.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    generator.consume(n);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const Folders& f = folders();
  static const Site site(f.settings, [](std::string_view path) { return kestro::ui::find_asset(path); });

  http::request_parser<http::string_body> parser;
  parser.body_limit(64 * 1024);
  // Without eager the parser stops after the header, and a request with a body would not be done
  // after the single put below.
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  // Malformed, oversized or unfinished requests end here; the handler sees only complete ones.
  if (ec || !parser.is_done()) return 0;
  const auto& request = parser.get();

  auto generator = site.handle(request);
  const std::string response_text = serialize(generator);

  http::response_parser<http::string_body> response_parser;
  response_parser.body_limit(64 * 1024 * 1024);
  response_parser.eager(true);
  // The answer to HEAD may announce a Content-Length without sending a body; unless told to skip
  // it, the parser would keep waiting and is_done would fail.
  if (request.method() == http::verb::head) response_parser.skip(true);
  response_parser.put(boost::asio::buffer(response_text), ec);
  FUZZ_CHECK(!ec);
  // The parser is never told that the connection ended, so a response has to mark its own end, by
  // its length for example.
  FUZZ_CHECK(response_parser.is_done());
  const auto& response = response_parser.get();
  FUZZ_CHECK(response.result_int() >= 200 && response.result_int() < 600);
  // The secret may come back only where the request carried it itself (the support page
  // shows the code of its address as text).
  const std::string_view target(request.target());
  // Decoding catches a secret spelled with escapes, such as "%6Bestro-fuzz-...", which the search
  // of the raw bytes misses. If decoding fails, only the raw bytes count.
  const std::optional<std::string> decoded = percent_decode(target);
  const bool asked_with_secret =
      std::string_view(reinterpret_cast<const char*>(data), size).find(kSecret) != std::string_view::npos ||
      (decoded && decoded->find(kSecret) != std::string::npos);
  // Searches the whole response, headers included, while the markup check below looks only at the
  // body.
  if (!asked_with_secret) FUZZ_CHECK(response_text.find(kSecret) == std::string::npos);
  // The "<" may arrive bare or as "%3C" in either case; whichever it was, the body must not hold
  // it as a live tag opening.
  if (std::string_view(request.target()).find(kMarkup) != std::string_view::npos ||
      std::string_view(request.target()).find("%3Cx-fuzz") != std::string_view::npos ||
      std::string_view(request.target()).find("%3cx-fuzz") != std::string_view::npos)
    FUZZ_CHECK(response.body().find(kMarkup) == std::string::npos);
  return 0;
}
