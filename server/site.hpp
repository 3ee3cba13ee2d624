#pragma once
// The web site: the embedded pages at their names and at "/", "/connect", "/privacy",
// support links "/s/<code>" built from the page template, and files of two folders
// named by settings ("/downloads/", "/assets/").

#include <boost/beast/http.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings.hpp"
#include "ui/ui_assets.hpp"

namespace kestro::server {

using AssetLookup = std::function<std::optional<ui::Asset>(std::string_view path)>;

// Who a support link belongs to: the supporter's shown name (empty when they chose none)
// and their link name.
struct SupportDesk {
  std::string name, handle;
};
// The desk a support code opens now; nothing for a code that is unknown or has expired.
using SupportLookup = std::function<std::optional<SupportDesk>(std::string_view code)>;

class Site {
 public:
  Site(const Settings& settings, AssetLookup assets) : settings_(settings), assets_(std::move(assets)) {}

  boost::beast::http::message_generator handle(
      const boost::beast::http::request<boost::beast::http::string_body>& request) const;
  // Without one, every support link counts as unknown.
  void set_support_lookup(SupportLookup lookup) { support_ = std::move(lookup); }

 private:
  boost::beast::http::message_generator not_found(
      const boost::beast::http::request<boost::beast::http::string_body>& request) const;

  const Settings& settings_;
  AssetLookup assets_;
  SupportLookup support_;
};

// The characters & < > " and ' as entities.
std::string html_escape(std::string_view text);
// Replaces each placeholder once, in one pass over template_text, so filled-in text is
// never searched again.
std::string fill_template(std::string_view template_text,
                          const std::vector<std::pair<std::string_view, std::string>>& values);
// %XX decoding; nothing on a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace kestro::server
