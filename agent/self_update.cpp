/*
 * Updates the installed kestro binary from a JSON feed. service_update_check fetches the feed,
 * compares its version with the running one, downloads the build for this platform into memory and
 * verifies its minisign signature. Only after the signature and the signed version have both
 * passed does it touch the install directory, and that order has to stay. Renames then swap the
 * new file in and keep the previous one as kestro.old. A feed with nothing newer, or without a
 * usable entry for the platform, gives NoUpdate; other problems are errors.
 */
#include "agent/self_update.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>

#include "agent/host_config.hpp"
#include "agent/service_paths.hpp"
#include "common/encoding.hpp"
#include "common/minisign.hpp"
#include "fetch/https_get.hpp"

#ifndef KESTRO_UPDATE_FEED
#define KESTRO_UPDATE_FEED ""
#endif
#ifndef KESTRO_UPDATE_PUBKEY
#define KESTRO_UPDATE_PUBKEY ""
#endif

namespace kestro {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kUnreadableFeed = "unreadable update feed";

// The feed or the download, within its size and time limits.
std::expected<fetch::Response, fetch::Failure> https_get(const std::string& url, std::size_t limit,
                                                         std::chrono::seconds timeout, const UpdateOptions& options) {
  // Updates come over HTTPS only, redirects included.
  fetch::Request request;
  request.url = url;
  request.ca_file = options.ca_file;
  request.connect_timeout = options.connect_timeout;
  request.total_timeout = timeout;
  request.low_speed_bytes = 1024;
  request.low_speed_time = options.stall_timeout;
  request.max_bytes = limit;
  request.user_agent = "kestro-service";
  return fetch::https_get(request);
}

std::string failure_text(const fetch::Failure& failure, const std::string& url, std::size_t limit) {
  if (failure.kind == fetch::Failure::Kind::TooLarge) return fmt::format("{} is larger than {} bytes", url, limit);
  if (failure.kind == fetch::Failure::Kind::Setup) return "the HTTPS client could not be set up";
  return failure.detail;
}

// The key and the signature are minisign texts wrapped in base64, so the decoded bytes must be
// text before minisign parses them. The error names the input by what.
Result<std::string> decode_base64_text(std::string_view text, std::string_view what) {
  auto bytes = base64_decode(trim_ascii_space(text));
  if (!bytes) return fail(fmt::format("{} is not valid base64", what));
  if (!is_utf8(*bytes)) return fail(fmt::format("{} is not UTF-8 text", what));
  return std::move(*bytes);
}

Result<void> rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail_os(fmt::format("rename {} to {}", from.string(), to.string()), errno);
  }
  return {};
}

}  // namespace

UpdateOptions default_update_options() {
  UpdateOptions options;
  options.feed_url = KESTRO_UPDATE_FEED;
  options.public_key = KESTRO_UPDATE_PUBKEY;
  return options;
}

// Splits at the dots and never fails: a component that is empty, holds anything but digits after
// an optional plus sign, or exceeds 32 bits counts as 0. "1.4.2" gives 1, 4, 2, "1.x.2" gives 1,
// 0, 2, and an empty text gives a single 0.
std::vector<std::uint32_t> parse_version(std::string_view text) {
  std::vector<std::uint32_t> numbers;
  for (;;) {
    auto dot = text.find('.');
    std::string_view component = text.substr(0, dot);
    std::uint64_t value = 0;
    std::string_view digits = component.starts_with('+') ? component.substr(1) : component;
    bool ok = !digits.empty();
    for (char c : digits) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      // Tested after each digit, so value stays far below what 64 bits can hold.
      if (value > 0xFFFFFFFFull) {
        ok = false;
        break;
      }
    }
    numbers.push_back(ok ? static_cast<std::uint32_t>(value) : 0);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return numbers;
}

// The first differing number decides, so 1.10 is newer than 1.9. If the shared part is equal, the
// longer version wins: 1.4.0 counts as newer than 1.4.
bool version_newer(const std::vector<std::uint32_t>& offered, const std::vector<std::uint32_t>& running) {
  for (std::size_t i = 0; i < offered.size() && i < running.size(); ++i) {
    if (offered[i] != running[i]) return offered[i] > running[i];
  }
  return offered.size() > running.size();
}

// Returns the first field that starts with "version:", with fields parted by spaces or tabs:
// "timestamp:5 version:1.4.0" gives 1.4.0. Without such a field the result is empty.
std::string signed_version(std::string_view comment) {
  while (!comment.empty()) {
    auto end = comment.find_first_of(" \t");
    std::string_view field = comment.substr(0, end);
    if (field.starts_with("version:")) return std::string(field.substr(8));
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  return {};
}

Result<UpdateOutcome> service_update_check(const fs::path& install_dir, std::string_view running_version,
                                           const UpdateOptions& options) {
  if (!options.feed_url.starts_with("https://")) return fail("the update feed must be an https address");

  auto feed = https_get(options.feed_url, options.max_feed_bytes, options.feed_timeout, options);
  if (!feed) {
    // A feed that is too large or was cut short gets the same error as one that does not parse.
    if (feed.error().kind == fetch::Failure::Kind::TooLarge || feed.error().cut_short) {
      return fail(std::string(kUnreadableFeed));
    }
    return fail(failure_text(feed.error(), options.feed_url, options.max_feed_bytes));
  }
  std::string_view text = feed->body;
  if (!is_utf8(text)) return fail(std::string(kUnreadableFeed));
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) return fail(std::string(kUnreadableFeed));

  std::string offered;
  if (document.is_object()) {
    auto it = document.find("version");
    if (it != document.end() && it->is_string()) offered = it->get<std::string>();
  }
  // A missing version leaves offered empty, which parses to a single 0 and is never newer. Equal
  // and older versions stop here too, before the build is downloaded.
  if (!version_newer(parse_version(offered), parse_version(running_version))) return UpdateOutcome(NoUpdate{});

  const nlohmann::json* entry = nullptr;
  if (document.is_object()) {
    auto platforms = document.find("platforms");
    if (platforms != document.end() && platforms->is_object()) {
      auto found = platforms->find(kUpdatePlatform);
      if (found != platforms->end() && found->is_object()) entry = &*found;
    }
  }
  if (!entry) return UpdateOutcome(NoUpdate{});
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string()) {
    return UpdateOutcome(NoUpdate{});
  }
  // This address comes out of the feed, so it has to pass the same check as the feed's own.
  if (!url->get_ref<const std::string&>().starts_with("https://")) {
    return fail("the update's address is not an https address");
  }

  const std::string download_url = url->get<std::string>();
  auto download = https_get(download_url, options.max_download_bytes, options.download_timeout, options);
  if (!download) return fail(failure_text(download.error(), download_url, options.max_download_bytes));

  auto key_text = decode_base64_text(options.public_key, "the update-signing key");
  if (!key_text) return fail(std::move(key_text.error()));
  auto key = minisign::parse_public_key(*key_text);
  if (!key) return fail(std::move(key.error()));
  auto signature_text = decode_base64_text(signature->get_ref<const std::string&>(), "the update's signature");
  if (!signature_text) return fail(std::move(signature_text.error()));
  auto parsed = minisign::parse_signature(*signature_text);
  if (!parsed) return fail(std::move(parsed.error()));
  const std::string& bytes = download->body;
  auto comment = minisign::verify({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, *parsed, *key,
                                  minisign::Legacy::Refuse);
  if (!comment) return fail(std::move(comment.error()));
  // The feed's version is not signed; the trusted comment is. An older signed build
  // offered under a new version number is refused here.
  const std::string vouched = signed_version(*comment);
  // The texts must match exactly: a signed 1.4 does not pass for an offered 1.4.0. A comment
  // without a version fails as well, since offered cannot be empty once it has passed the version
  // check.
  if (vouched != offered) {
    return fail(fmt::format("the signature vouches for version \"{}\", the feed offers \"{}\"", vouched, offered));
  }

  const fs::path current = install_dir / "kestro";
  const fs::path fresh = install_dir / "kestro.new";
  const fs::path old = install_dir / "kestro.old";
  ::unlink(old.c_str());
  // Written beside the installed file, so that the renames stay within one directory.
  if (auto written = write_file_replacing(fresh, bytes, 0755); !written) {
    return fail(std::move(written.error()).context("writing " + fresh.string()));
  }
  // The installed file is moved aside, not overwritten, so that it can be put back if the second
  // rename fails. Between the two renames no file is named kestro.
  if (auto moved = rename_file(current, old); !moved) return fail(std::move(moved.error()));
  if (auto placed = rename_file(fresh, current); !placed) {
    (void)::rename(old.c_str(), current.c_str());
    return fail(std::move(placed.error()));
  }
  return UpdateOutcome(UpdateInstalled{offered});
}

}  // namespace kestro
