/*
 * Looks for a newer version in the configured feeds and replaces the executable with a signed
 * download. Options pass through prepare first, which proves that the key and the running version
 * can be parsed; later steps parse them again and rely on that without checking. A check yields an
 * offer, and installing it fetches the file into memory, verifies the signature and only then
 * writes to disk.
 */
#include "shell/updater.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/encoding.hpp"
#include "common/minisign.hpp"
#include "fetch/https_get.hpp"
#include "shell/app_context.hpp"

namespace kestro::shell {

namespace {

// Base64 with line breaks and spaces anywhere in it, as keys and signatures get pasted.
Result<std::string> base64_decode(std::string_view text) {
  std::string compact(text);
  std::erase_if(compact, [](char c) { return c == '\r' || c == '\n' || c == ' '; });
  // The qualified name matters: without it this function would call itself.
  auto out = kestro::base64_decode(compact);
  if (!out) return fail("not Base64");
  return std::move(*out);
}

std::string errno_text(int e) { return Error::os_cause(e).to_string(); }

// A plain http:// address of this machine itself (the local server's feed): nothing of it
// crosses a network, and what it offers is still checked against the key.
bool loopback_http(std::string_view url) {
  if (!url.starts_with("http://")) return false;
  url.remove_prefix(7);
  std::string_view host = url.substr(0, url.find_first_of("/?#"));
  // Handled before the port is cut off, since an IPv6 address has colons of its own: "[::1]:8080"
  // gives "[::1]". Without a closing bracket, npos + 1 wraps to 0 and the empty text does not
  // match.
  if (host.starts_with("[")) return host.substr(0, host.find(']') + 1) == "[::1]";
  host = host.substr(0, host.find(':'));
  if (host == "localhost") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

}  // namespace

Result<std::string> https_get(const std::string& url, std::size_t max_bytes, const UpdaterOptions& options) {
  fetch::Request request;
  request.url = url;
  if (options.ca_file) request.ca_file = *options.ca_file;
  request.connect_timeout = std::chrono::seconds(options.connect_timeout_secs);
  request.total_timeout = std::chrono::seconds(options.transfer_timeout_secs);
  request.max_bytes = max_bytes;
  request.user_agent = std::string("Kestro/") + kAppVersion;
  // Plain HTTP needs both the option and a loopback address; either alone is not enough.
  request.allow_plain_http = options.allow_loopback_http && loopback_http(url);
  auto got = fetch::https_get(request);
  const auto status_text = [&](long status) { return "HTTP status " + std::to_string(status) + " from " + url; };
  if (!got) {
    switch (got.error().kind) {
      case fetch::Failure::Kind::Setup:
        return fail("cannot start an HTTPS request");
      case fetch::Failure::Kind::TooLarge:
        return fail("the answer of " + url + " is larger than " + std::to_string(max_bytes) + " bytes");
      case fetch::Failure::Kind::HttpStatus:
        return fail(status_text(got.error().status));
      case fetch::Failure::Kind::Stopped:
      // These two kinds have no wording of their own and use the detail text from the fetch below.
      case fetch::Failure::Kind::Transfer:
        break;
    }
    return fail(got.error().detail + " (" + url + ")");
  }
  if (got->status != 200) return fail(status_text(got->status));
  return std::move(got->body);
}

Result<Updater> Updater::prepare(UpdaterOptions options) {
  // sodium_init returns 1 when it has already run, so only a negative result is a failure and
  // prepare may be called repeatedly.
  if (sodium_init() < 0) return fail("libsodium cannot start");
  auto key_file = base64_decode(options.pubkey);
  if (!key_file) return fail("the update public key is not Base64");
  if (auto key = minisign::parse_public_key(*key_file); !key) {
    return fail(key.error().context("the update public key"));
  }
  if (options.endpoints.empty()) return fail("no update feed is configured");
  // check() dereferences the parse of this same string without testing it.
  if (!parse_semantic_version(options.current_version)) return fail("the running version is not a version");
  return Updater(std::move(options));
}

Result<std::optional<UpdateOffer>> Updater::check() const {
  std::optional<Error> last;
  for (const auto& endpoint : options_.endpoints) {
    auto text = https_get(endpoint, options_.max_feed_bytes, options_);
    if (!text) {
      // Only a failed fetch moves on to the next endpoint. The first one that answers decides the
      // result, even if its feed is invalid or offers nothing newer.
      last = text.error();
      continue;
    }
    auto feed = nlohmann::json::parse(*text, nullptr, false);
    // With exceptions turned off, broken JSON parses to a discarded value, which is not an object
    // and so is caught here too.
    if (!feed.is_object() || !feed.contains("version") || !feed["version"].is_string()) {
      return fail("the update feed is not valid");
    }
    const std::string version_text = feed["version"].get<std::string>();
    // A leading "v" is common in feeds.
    auto offered = parse_semantic_version(version_text.starts_with('v') ? version_text.substr(1) : version_text);
    if (!offered) return fail("the update feed's version " + version_text + " is not a version");
    // An equal or older version is a success without an offer: running 0.14.0, a feed with 0.14.0
    // ends here and 0.15.0 goes on. This comes before the platform lookup, so a missing build is
    // no error when nothing newer exists.
    if (!(*offered > *parse_semantic_version(options_.current_version))) return std::optional<UpdateOffer>();
    const auto platforms = feed.value("platforms", nlohmann::json::object());
    if (!platforms.is_object() || !platforms.contains(kUpdatePlatform) || !platforms[kUpdatePlatform].is_object()) {
      return fail(std::string("the update feed has no build for ") + kUpdatePlatform);
    }
    const auto& build = platforms[kUpdatePlatform];
    if (!build.contains("url") || !build["url"].is_string() || !build.contains("signature") ||
        !build["signature"].is_string()) {
      return fail("the update feed's entry lacks its url or signature");
    }
    // The version is written out from its parsed form, so a leading "v" is gone.
    UpdateOffer offer{offered->to_string(), build["url"].get<std::string>(), build["signature"].get<std::string>()};
    // The signature is the .minisig file, Base64-encoded as the public key is (or as it is).
    if (auto decoded = base64_decode(offer.signature);
        decoded && decoded->find("trusted comment") != std::string::npos) {
      // Replaced only when the decoded text holds the words "trusted comment"; otherwise the field
      // stays as it came, and parse_signature judges it at install time.
      offer.signature = std::move(*decoded);
    }
    return std::optional<UpdateOffer>(std::move(offer));
  }
  // When no endpoint could be fetched, the caller sees the last error only.
  return fail(last ? *last : Error("no update feed answered"));
}

Result<void> Updater::can_install() const {
  const auto folder = options_.executable.parent_path();
  // The rename needs write access to the folder; the file itself is tested as well. A missing
  // executable fails here with the same message.
  if (::access(folder.c_str(), W_OK) != 0 || ::access(options_.executable.c_str(), W_OK) != 0) {
    return fail("this copy of Kestro in " + folder.string() +
                " belongs to another user (a system-wide install): its owner must update it");
  }
  return {};
}

Result<void> Updater::download_and_install(const UpdateOffer& offer) const {
  // Asked again so that a caller who skipped can_install() learns of it before a large download.
  if (auto allowed = can_install(); !allowed) return allowed;
  // A changed copy, so that the loopback exception covers the feed only and not the download it
  // names.
  UpdaterOptions download_options = options_;
  download_options.allow_loopback_http = false;
  auto bytes = https_get(offer.url, options_.max_download_bytes, download_options);
  if (!bytes) return fail(bytes.error().context("download failed"));

  auto key_file = base64_decode(options_.pubkey);
  // Dereferenced unchecked: prepare() has already accepted this key.
  auto key = minisign::parse_public_key(*key_file);
  auto signature = minisign::parse_signature(offer.signature);
  if (!signature) return fail(signature.error().context("the update's signature is not readable"));
  auto verified = minisign::verify(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()),
                                   *signature, *key);
  if (!verified) return fail(verified.error().context("the update's signature does not verify"));

  // Written beside the executable, then renamed over it: the swap is atomic, and the
  // running process keeps its own copy until it ends.
  const auto folder = options_.executable.parent_path();
  std::string temp = (folder / ".kestro-update-XXXXXX").string();
  // mkstemp fills in the X characters in place, so temp then holds the real name. Being in the
  // executable's folder keeps the later rename within one file system.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return fail(errno_text(errno));
  std::size_t written = 0;
  while (written < bytes->size()) {
    // write may take fewer bytes than asked, so each round continues after those already written.
    const ssize_t n = ::write(fd, bytes->data() + written, bytes->size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may overwrite errno.
      const int e = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(errno_text(e));
    }
    written += static_cast<std::size_t>(n);
  }
  // mkstemp creates the file with mode 0600, so it must be made executable. The fsync comes before
  // the rename so that a crash does not leave the final name on half-written data.
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(errno_text(e));
  }
  ::close(fd);
  // If this fails, the old executable is still in place and only the temporary file is removed.
  if (::rename(temp.c_str(), options_.executable.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return fail(errno_text(e));
  }
  return {};
}

}  // namespace kestro::shell
