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

class Site {
 public:
  Site(const Settings& settings, AssetLookup assets) : settings_(settings), assets_(std::move(assets)) {}

  // desk: the desk the request's support code opens now (see support_code_in), looked up
  // by the caller; nothing for a code that is unknown or has expired.
  boost::beast::http::message_generator handle(
      const boost::beast::http::request<boost::beast::http::string_body>& request,
      const std::optional<SupportDesk>& desk = std::nullopt) const;
  // The support code of a support link's address ("/s/CODE"); nothing for any other.
  static std::optional<std::string> support_code_in(std::string_view target);

 private:
  boost::beast::http::message_generator not_found(
      const boost::beast::http::request<boost::beast::http::string_body>& request) const;

  const Settings& settings_;
  AssetLookup assets_;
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
