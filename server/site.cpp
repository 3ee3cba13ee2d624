/*
 * Answers the web site's GET and HEAD requests. Site::handle() cuts the query off the target, then
 * tries the fixed pages, support links, embedded assets and the two configured folders in that
 * order, and ends in a not-found page. Support and not-found pages are made by fill_template()
 * from the embedded /support.html, with names and codes passed through html_escape() on the way.
 * handle() looks up no desk itself: the caller first takes the code from support_code_in() and
 * passes in the desk it found. Site holds a reference to the Settings, so they must outlive it.
 */
#include "site.hpp"

#include <fmt/format.h>

#include <filesystem>

namespace kestro::server {

namespace http = boost::beast::http;

namespace {

using Request = http::request<http::string_body>;

http::message_generator text_response(const Request& request, http::status status, std::string body) {
  http::response<http::string_body> response{status, request.version()};
  response.set(http::field::server, "kestro-server");
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  // Sets Content-Length from the body, so it has to run before the body is cleared for HEAD: the
  // header then still gives the length a GET would have.
  response.prepare_payload();
  if (request.method() == http::verb::head) response.body().clear();
  return response;
}

// Used for embedded assets and for pages built in memory. no_index is set for support and
// not-found pages, to keep them out of search results. "no-cache" lets a browser store the answer
// but makes it ask again before reusing it.
http::message_generator bytes_response(const Request& request, std::string_view content_type, std::string body,
                                       bool no_index, http::status status = http::status::ok) {
  http::response<http::string_body> response{status, request.version()};
  response.set(http::field::server, "kestro-server");
  response.set(http::field::content_type, content_type);
  response.set("X-Content-Type-Options", "nosniff");
  response.set(http::field::cache_control, "no-cache");
  if (no_index) response.set("X-Robots-Tag", "noindex");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  response.prepare_payload();
  if (request.method() == http::verb::head) {
    // A HEAD answer states the length of the body it leaves out, so the size is read before the
    // clear and written back after it.
    auto length = response.body().size();
    response.body().clear();
    response.content_length(length);
  }
  return response;
}

// A plain file name: no folders, no hidden files, nothing the file system could read as a path.
bool is_plain_name(std::string_view name) {
  // Refusing a leading dot rules out "." and ".." as well as hidden files.
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  for (char c : name) {
    // Only these ASCII characters pass, so slashes, backslashes, NUL and '%' are all refused.
    // Names are not percent-decoded before this check: "a%20b.zip" is turned down, not read as "a
    // b.zip".
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Returns nullopt for every kind of failure, from a bad name to a file that won't open, so the
// caller answers them all with the same not-found page.
std::optional<http::message_generator> folder_file(const Request& request, const std::filesystem::path& folder,
                                                   std::string_view name) {
  if (folder.empty()) return std::nullopt;
  // An address that ends at the folder, such as "/downloads/", gets the folder's index page.
  if (name.empty()) name = "index.html";
  if (!is_plain_name(name)) return std::nullopt;
  // A link is followed only while it stays inside the folder: one pointing out of it would
  // serve any file the server can read.
  std::error_code ec;
  // Both sides are resolved, so the comparison below also holds when the folder setting is itself
  // a link or contains "..".
  const auto root = std::filesystem::canonical(folder, ec);
  if (ec) return std::nullopt;
  const auto path = std::filesystem::canonical(folder / std::string(name), ec);
  // The resolved file must lie directly in the folder. With a root of /srv/dl, a link to
  // /srv/dl/a.zip passes, while one to /srv/dl/old/a.zip has the parent /srv/dl/old and is
  // refused. A missing file already fails in canonical().
  if (ec || path.parent_path() != root) return std::nullopt;
  // Keeps out folders and special files such as pipes, whose names can look just as plain.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  http::file_body::value_type file;
  boost::beast::error_code open_error;
  file.open(path.c_str(), boost::beast::file_mode::scan, open_error);
  if (open_error) return std::nullopt;
  // Read before the file is moved into the response; both the GET and the HEAD answer need it
  // afterwards.
  const auto size = file.size();
  // The first tuple builds the body from the open file, which can only be moved, and the second
  // builds the header.
  http::response<http::file_body> response{std::piecewise_construct, std::make_tuple(std::move(file)),
                                           std::make_tuple(http::status::ok, request.version())};
  response.set(http::field::server, "kestro-server");
  // The type follows the name that was asked for, not the name of the file a link leads to.
  response.set(http::field::content_type, ui::content_type_for(name));
  response.set("X-Content-Type-Options", "nosniff");
  response.set(http::field::cache_control, "no-cache");
  response.keep_alive(request.keep_alive());
  response.content_length(size);
  // The file must not be sent for HEAD, so the finished header is copied onto a response with an
  // empty body. The opened file is closed when the unused response goes out of scope.
  if (request.method() == http::verb::head) {
    http::response<http::empty_body> head{http::status::ok, request.version()};
    head.base() = response.base();
    head.content_length(size);
    return http::message_generator(std::move(head));
  }
  return http::message_generator(std::move(response));
}

// Turns what follows "/s/" into a code, or nothing if it can't be one. Trailing slashes go before
// decoding, so "AB%20C/" gives "AB C", but an encoded slash, as in "AB%2F", survives to be
// refused. The limit of 64 counts decoded bytes.
std::optional<std::string> support_code(std::string_view rest) {
  while (rest.ends_with('/')) rest.remove_suffix(1);
  auto code = percent_decode(rest);
  if (!code || code->empty() || code->size() > 64 || code->find('/') != std::string::npos) return std::nullopt;
  // The unsigned type matters: with a signed char, the bytes of non-ASCII UTF-8 letters would be
  // negative and count as control characters.
  for (unsigned char c : *code) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  return code;
}

// The pages translate these sentences in the browser (ui/support.html): an element with
// `data-t` holds the English sentence as its key, and each `{name}` in it is the child element
// marked `data-var="name"`, so that names stay escaped markup in every language.
constexpr std::string_view kNeverAsk =
    "<span>Kestro staff, banks and tax offices will never ask to connect to your computer.</span>";

// The way to the program: the downloads page when this server offers one, else what to do.
std::string program_step(bool downloads) {
  if (downloads) return "<a class=\"btn\" href=\"/downloads/\">Download Kestro for Linux</a>\n";
  return "<p class=\"hint\">This server offers no downloads. If Kestro is not on your computer yet, ask the "
         "person helping you where to get it.</p>\n";
}

// Takes the raw code and desk and does the escaping itself, so callers must not escape them first,
// or "&" would show as "&amp;". In the format strings, {0} is a value while {{name}} comes out as
// the literal {name} that the browser's translation looks for.
std::string support_body(std::string_view code, const SupportDesk& desk, bool downloads) {
  const auto shown_code = html_escape(code);
  const auto handle = html_escape(desk.handle);
  // Without a chosen name the link name stands in. handle is escaped already and must not be
  // escaped again.
  const std::string name = desk.name.empty() ? handle : html_escape(desk.name);
  // The person being helped must see who is asking before they let anyone in.
  const std::string lead =
      desk.name.empty()
          ? fmt::format(
                "<p class=\"lead\" data-t=\"This support link belongs to the supporter {{handle}}. It lets them see "
                "and control your computer once you allow it.\">This support link belongs to the supporter <b "
                "data-no-i18n data-var=\"handle\">{0}</b>. It lets them see and control your computer once you allow "
                "it.</p>\n",
                handle)
          : fmt::format(
                "<p class=\"lead\" data-t=\"This support link belongs to {{name}} (support link {{handle}}). It lets "
                "them see and control your computer once you allow it.\">This support link belongs to <b "
                "data-no-i18n data-var=\"name\">{0}</b> (support link <code data-no-i18n "
                "data-var=\"handle\">{1}</code>). It lets them see and "
                "control your computer once you allow it.</p>\n",
                name, handle);
  // fmt does not scan its arguments for placeholders, so braces in a name or in the finished lead
  // come out as they are.
  return fmt::format(
      "<span hidden data-title=\"Kestro support · {{name}}\"><span data-no-i18n data-var=\"name\">{0}</span></span>\n"
      "<h1 data-t=\"{{name}} offers to help you\"><span data-no-i18n data-var=\"name\">{0}</span> offers to help "
      "you</h1>\n"
      "{1}"
      "<ol class=\"steps\">\n"
      "<li data-t=\"Open Kestro on your computer. On its Allow remote control tab, under Get help, enter the support "
      "code {{code}} and choose Join.\">Open Kestro on your computer. On its Allow remote control tab, under Get help, "
      "enter the support code <code data-no-i18n data-var=\"code\">{2}</code> and choose Join.</li>\n"
      "<li data-t=\"When Kestro asks, check that the request comes from {{name}}, then choose Allow.\">When Kestro "
      "asks, check that the request comes from <span data-no-i18n data-var=\"name\">{0}</span>, then choose "
      "Allow.</li>\n"
      "<li>You can end the session at any time.</li>\n"
      "</ol>\n"
      "{3}"
      "<p class=\"small\"><span data-t=\"Only accept help from people you know. If you don't know {{name}}, close "
      "this page.\">Only accept help from people you know. If you don't know <span data-no-i18n "
      "data-var=\"name\">{0}</span>, "
      "close this page.</span> {4}</p>",
      name, lead, shown_code, program_step(downloads), kNeverAsk);
}

// The code that was tried is not repeated on the page. Unknown and expired codes share this text
// because handle() gets no desk in either case and can't tell them apart.
std::string unknown_support_body() {
  return fmt::format(
      "<h1>This support link doesn't work</h1>\n"
      "<p class=\"lead\">That support code isn't valid or has expired. Ask for a new link.</p>\n"
      "<p>Support links are made by the person helping you. One-off links work for 24 hours.</p>\n"
      "<p class=\"small\"><span>Only accept help from people you know.</span> {}</p>",
      kNeverAsk);
}

constexpr std::string_view kNotFoundBody =
    "<h1>This page doesn't exist</h1>\n"
    "<p class=\"lead\">The address may be mistyped, or the page is no longer here.</p>\n"
    "<a class=\"btn\" href=\"/\">Go to the Kestro home page</a>\n";

// Tests for index.html because that is what the "/downloads/" link on the support page opens. It
// looks at the disk on each call, and a file system error counts as no downloads.
bool offers_downloads(const Settings& settings) {
  if (settings.downloads_dir.empty()) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(settings.downloads_dir / "index.html", ec);
}

}  // namespace

// Goes through the text once, so the "&" of an entity it has just written is not escaped again.
// Quotes are covered too, which makes the result fit for quoted attributes as well as for text.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Each round finds the earliest placeholder not yet used, copies the text before it, adds the
// value and goes on behind it. In "<t>{{title}}</t>{{body}}", {{title}} is found at 3 and pos
// becomes 12; {{body}} follows at 16. The order of values therefore doesn't matter, and a
// supporter named "{{body}}" is shown just so. A second copy of a placeholder stays in the text.
std::string fill_template(std::string_view text, const std::vector<std::pair<std::string_view, std::string>>& values) {
  std::string out;
  std::vector<bool> used(values.size(), false);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t best = std::string_view::npos;
    std::size_t which = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (used[i]) continue;
      auto at = text.find(values[i].first, pos);
      // find() returns npos, the largest size_t, for a missing placeholder, so that one never
      // wins.
      if (at < best) {
        best = at;
        which = i;
      }
    }
    if (best == std::string_view::npos) break;
    out.append(text.substr(pos, best - pos));
    out.append(values[which].second);
    used[which] = true;
    pos = best + values[which].first.size();
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

// A '+' stays a '+'. The result may hold any byte, control characters and NUL included, so callers
// have to check it, as support_code() does.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two digits must follow the '%': "%4" has i = 0 and size 2, and is refused before text[i + 2]
    // is read.
    if (i + 2 >= text.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int high = hex(text[i + 1]);
    int low = hex(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "%2F" this is 2 * 16 + 15 = 47, the slash.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Cuts and parses the target with the same steps as handle(), so the desk the caller looks up
// belongs to the code the page shows. Change both together.
std::optional<std::string> Site::support_code_in(std::string_view target) {
  auto path = target.substr(0, target.find_first_of("?#"));
  if (!path.starts_with("/s/")) return std::nullopt;
  return support_code(path.substr(3));
}

http::message_generator Site::handle(const Request& request, const std::optional<SupportDesk>& desk) const {
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    auto response = text_response(request, http::status::method_not_allowed, "Method not allowed\n");
    return response;
  }
  // Only the path chooses the page; a query or fragment is ignored.
  std::string_view target = request.target();
  auto path = target.substr(0, target.find_first_of("?#"));

  std::string_view page;
  if (path == "/")
    page = "/landing.html";
  else if (path == "/connect")
    page = "/index.html";
  else if (path == "/privacy")
    page = "/privacy.html";
  if (!page.empty()) {
    if (auto asset = assets_(page))
      return bytes_response(request, asset->content_type, std::string(asset->bytes), false);
    return not_found(request);
  }

  // Everything under "/s/" is answered in this branch and never reaches the assets or folders.
  if (path.starts_with("/s/")) {
    auto code = support_code(path.substr(3));
    auto page_template = assets_("/support.html");
    if (!code || !page_template) return not_found(request);
    const bool downloads = offers_downloads(settings_);
    // The code is well formed but opens no desk: the visitor gets an explanation, sent with status
    // 404.
    if (!desk) {
      auto body = fill_template(page_template->bytes, {{"{{title}}", "Kestro support · link not valid"},
                                                       {"{{body}}", unknown_support_body()}});
      return bytes_response(request, "text/html; charset=utf-8", std::move(body), true, http::status::not_found);
    }
    // The title is escaped as a whole after formatting, so it starts from the raw name here.
    const auto& shown = desk->name.empty() ? desk->handle : desk->name;
    auto body =
        fill_template(page_template->bytes, {{"{{title}}", html_escape(fmt::format("Kestro support · {}", shown))},
                                             {"{{body}}", support_body(*code, *desk, downloads)}});
    return bytes_response(request, "text/html; charset=utf-8", std::move(body), true);
  }

  // Embedded assets come before the folders, so an asset with the same path hides a file on disk.
  if (auto asset = assets_(path)) return bytes_response(request, asset->content_type, std::string(asset->bytes), false);

  for (const auto& [prefix, folder] :
       {std::pair<std::string_view, const std::filesystem::path&>{"/downloads/", settings_.downloads_dir},
        std::pair<std::string_view, const std::filesystem::path&>{"/assets/", settings_.site_assets_dir}}) {
    if (!path.starts_with(prefix)) continue;
    // A file that can't be served falls through to the not-found page below.
    if (auto file = folder_file(request, folder, path.substr(prefix.size()))) return std::move(*file);
  }
  return not_found(request);
}

// A person who follows a dead link gets a page in their language that leads back home.
http::message_generator Site::not_found(const Request& request) const {
  auto page_template = assets_("/support.html");
  // Without the template there is no page to fill, so the answer falls back to plain text.
  if (!page_template) return text_response(request, http::status::not_found, "Not found\n");
  auto body = fill_template(page_template->bytes,
                            {{"{{title}}", "Kestro · page not found"}, {"{{body}}", std::string(kNotFoundBody)}});
  return bytes_response(request, "text/html; charset=utf-8", std::move(body), true, http::status::not_found);
}

}  // namespace kestro::server
