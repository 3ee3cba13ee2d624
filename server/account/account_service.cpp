/*
 * Serves the account API over HTTP and the account side of host and viewer connections. handle
 * passes a request to route, which first offers the calls that need no sign-in, then checks the
 * bearer token and dispatches the rest. Store calls run on workers through on_store and password
 * hashing runs in a bounded queue, so both suspend the calling coroutine. Meanwhile links_
 * (connected hosts) and sessions_ (viewers) can change, so entries are looked up again after a
 * wait, and an epoch tells a host's present connection from an earlier one. An AccountService has
 * to come from create, which sets up its stores.
 */
#include "account_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "account_crypto.hpp"
#include "account_texts.hpp"
#include "common/json_dump.hpp"
#include "common/utf8.hpp"
#include "hub.hpp"
#include "server_log.hpp"
#include "site.hpp"

namespace kestro::server::account {

namespace http = boost::beast::http;
using nlohmann::json;
namespace to_host = signalling::to_host;

namespace {

// is_api_path tests for this prefix and route cuts off exactly its length, so the two have to
// agree.
constexpr std::string_view kApiPrefix = "/api/account";
// The one origin that gets CORS headers, compared as a whole string.
constexpr std::string_view kAppOrigin = "kestro://app";

constexpr std::string_view kUnreadable = "Something went wrong. Try again.";
constexpr std::string_view kSignedOut = "Please sign in again.";
constexpr std::string_view kTooManyAttempts = "Too many attempts. Wait a few minutes.";
constexpr std::string_view kBusy = "The server is busy. Try again in a moment.";
constexpr std::string_view kBadEmail = "Enter a valid email address.";
// Given for an unknown address as well as for a wrong password, so the text does not tell which of
// the two it was.
constexpr std::string_view kWrongLogin = "Wrong email or password.";
constexpr std::string_view kWrongCode = "That code isn't right.";
constexpr std::string_view kExpiredCode = "That code has expired. Ask for a new one.";
constexpr std::string_view kNotConfirmed = "Confirm your email first. We sent you a code.";
constexpr std::string_view kWrongCurrent = "Your current password isn't right.";
constexpr std::string_view kBadDeviceId = "A Kestro ID has 9 digits.";
constexpr std::string_view kSignInEnded = "Sign in again to add this computer to your account.";
constexpr std::string_view kServerFault = "Something went wrong on the server. Try again later.";
constexpr std::string_view kDatabaseAway =
    "Accounts are out of reach for a moment: the server cannot reach its database. Try again in a minute.";
constexpr std::string_view kUnknownSupportCode = "That support code isn't valid or has expired. Ask for a new link.";
constexpr std::string_view kSupporterClosed = "The supporter closed this support request.";
// What a waiting host is told of a supporter who has not named their desk.
constexpr std::string_view kUnnamedSupporter = "Your supporter";

using Failure = AccountService::Failure;

// Whole seconds since the Unix epoch, the unit of the stored times and of the lifetimes added to
// them.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// verify tells the client to ask for the mailed code next. Only login sets it, when the password
// was right but the address is not confirmed yet.
std::unexpected<Failure> refuse(unsigned status, UserText error, bool verify = false) {
  return std::unexpected(Failure{status, std::string(error.text()), verify});
}

// The exact form new_token gives: 64 lower-case hexadecimal digits. Callers test it first, so
// other text costs neither a hash nor a store call.
bool is_token_text(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A text member: absent or null is empty; any other kind is a malformed request.
AccountService::Answer<std::string> text_field(const json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) return refuse(400, kUnreadable);
  return it->get<std::string>();
}

// A short text shown to people: control characters become blanks, blanks are trimmed.
AccountService::Answer<std::string> shown_text(const json& body, const char* name, std::size_t max_chars,
                                               UserText too_long) {
  auto text = text_field(body, name);
  if (!text) return text;
  for (auto& c : *text) {
    // Bytes from 0x80 up are left alone, so UTF-8 characters of several bytes stay whole.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  auto first = text->find_first_not_of(' ');
  // A text of blanks only becomes empty, which callers treat like a missing one.
  if (first == std::string::npos) return std::string();
  *text = text->substr(first, text->find_last_not_of(' ') - first + 1);
  // The limit counts characters, not bytes, and applies after trimming, so blanks around a name do
  // not make it too long.
  if (utf8_length(*text) > max_chars) return refuse(400, too_long);
  return text;
}

// Lets a code be typed in groups: "123 456" and "12-34-56" both become "123456".
std::string digits_only(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9')
      out += c;
    else if (c != ' ' && c != '-')
      return std::string(text);  // not a code: compared as typed, and fails
  }
  return out;
}

// A support code as typed or pasted: lower-case, the last segment of a pasted link.
std::string support_code_of(std::string_view text) {
  while (!text.empty() && (text.back() == '/' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  // Keeps what follows the last slash, so "host/s/abc/" gives "abc" once the loop above has
  // dropped the final slash. A bare code passes unchanged.
  if (auto slash = text.rfind('/'); slash != std::string_view::npos) text = text.substr(slash + 1);
  std::string code(text);
  for (auto& c : code) {
    // Generated ticket codes and accepted link names hold no capitals, so a code typed in capitals
    // still finds its entry.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return code;
}

// 3 to 30 characters, with dashes inside only: "a-b" passes, "-ab" and "ab" do not.
bool is_handle(std::string_view handle) {
  if (handle.size() < 3 || handle.size() > 30 || handle.front() == '-' || handle.back() == '-') return false;
  return std::ranges::all_of(handle,
                             [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Turns the part before the @ into a link name: "Help.Desk+1" gives "help-desk-1-" and ten random
// characters. A run of other characters makes a single dash, and none comes first.
std::string default_handle(std::string_view email) {
  std::string handle;
  for (char c : email.substr(0, email.find('@'))) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (plain)
      handle += c;
    else if (!handle.empty() && handle.back() != '-')
      handle += '-';
    if (handle.size() >= 20) break;
  }
  while (!handle.empty() && handle.back() == '-') handle.pop_back();
  // Too little may be left to use, for instance when the address starts with a single letter.
  if (handle.size() < 3) handle = "help";
  // The random tail alone is beyond guessing (about 50 bits): the prefix is easy to guess.
  return handle + "-" + new_ticket_code(10);
}

// "application/json", in any case, with or without parameters.
bool is_json_type(std::string_view header) {
  // Parameters such as a charset follow the first semicolon. Without one, find gives npos and
  // substr keeps the whole header.
  auto type = header.substr(0, header.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  while (!type.empty() && type.front() == ' ') type.remove_prefix(1);
  constexpr std::string_view kJson = "application/json";
  return type.size() == kJson.size() && std::ranges::equal(type, kJson, [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

// Wraps both results and refusals. The answers can hold tokens and address books, hence no-store.
Response json_response(const Request& request, unsigned status, const json& body) {
  Response response{static_cast<http::status>(status), request.version()};
  response.set(http::field::server, "kestro-server");
  response.set(http::field::content_type, "application/json");
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.keep_alive(request.keep_alive());
  response.body() = json_dump(body);
  // Sets the length header from the body, so it has to come after the body is filled in.
  response.prepare_payload();
  return response;
}

}  // namespace

namespace {

// A setting of 0 asks for one worker per processor thread. hardware_concurrency may itself return
// 0 when it cannot tell, so the clamp also secures at least one worker.
std::size_t hash_workers(const Settings& settings) {
  const std::size_t wanted = settings.hash_threads ? settings.hash_threads : std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(wanted, 1, AccountLimits::kMaxHashWorkers);
}

}  // namespace

// Both waiting rooms of the hash queue grow with its workers, so the longest wait stays about the
// same on small and large machines. stores_ is not set here: create does it right after
// construction.
AccountService::AccountService(const Settings& settings, RateLimits& limits, std::string code_key,
                               asio::any_io_executor executor)
    : settings_(settings),
      executor_(std::move(executor)),
      code_key_(std::move(code_key)),
      mailer_(MailSettings{settings.smtp_relay, settings.smtp_user, settings.smtp_password, settings.mail_from,
                           settings.smtp_ca, settings.data_dir / "outbox"}),
      limits_(limits),
      per_address_{"sign-in-address", settings.sign_ins_per_minute, std::chrono::minutes(1)},
      per_account_{"sign-in-account", settings.sign_ins_per_account, std::chrono::minutes(1)},
      hashes_(hash_workers(settings), hash_workers(settings) * AccountLimits::kSignInsWaitingPerWorker,
              hash_workers(settings) * AccountLimits::kSignUpsWaitingPerWorker) {}

AccountService::~AccountService() = default;

// Builds the service in the order its parts need: libsodium, stores, code key, decoy hash, then
// the object. The first failure ends it with an error and no service.
Result<std::unique_ptr<AccountService>> AccountService::create(const Settings& settings, RateLimits& limits,
                                                               asio::any_io_executor executor) {
  if (!init_crypto()) return fail("libsodium could not start");
  // Every statement runs on a worker with a connection of its own: one for the SQLite file
  // (one writer at a time), a few for a PostgreSQL server. The first one migrates the schema.
  std::vector<std::unique_ptr<AccountStore>> stores;
  // SQLite gets one worker as it allows one writer at a time; with PostgreSQL several store calls
  // can run side by side, so code must not count on calls of different requests being kept apart.
  const std::size_t workers = is_postgresql_url(settings.store_location()) ? AccountLimits::kPostgresWorkers : 1;
  for (std::size_t i = 0; i < workers; ++i) {
    auto connection = open_database(settings.store_location());
    if (!connection) return fail(std::move(connection.error()).context("accounts"));
    auto opened = AccountStore::open(std::move(*connection));
    if (!opened) return fail(std::move(opened.error()).context("accounts"));
    // Each store owns its connection, and all of them go to the StoreWorkers below.
    stores.push_back(std::move(*opened));
  }
  // Codes already mailed are checked against hashes made with this key, so it has to survive a
  // restart; that is why it lives in the data folder.
  auto key = load_or_create_key((settings.data_dir / "account-codes.key").string());
  if (!key) return fail(std::move(key.error()).context("accounts"));
  (void)decoy_password_hash();  // made once, before the first sign-in needs it
  std::unique_ptr<AccountService> service(new AccountService(settings, limits, std::move(*key), std::move(executor)));
  service->stores_ = std::make_unique<StoreWorkers<AccountStore>>(std::move(stores));
  return service;
}

// Runs call on a store worker and suspends the coroutine until its result is back. The result type
// is whatever call returns, usually a Result. Callers capture their data by value, so the worker
// does not touch the coroutine's variables.
template <class Call>
auto AccountService::on_store(Call call) -> awaitable<std::invoke_result_t<Call&, AccountStore&>> {
  using Outcome = std::invoke_result_t<Call&, AccountStore&>;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Outcome)>(
      [this](auto handler, Call call) {
        // The completion handler can only be moved and may be called once, so it is moved into the
        // callback and again when it runs.
        stores_->post(executor_, std::move(call), [handler = std::move(handler)](Outcome outcome) mutable {
          std::move(handler)(std::move(outcome));
        });
      },
      asio::use_awaitable, std::move(call));
}

bool AccountService::is_api_path(std::string_view target) {
  // The query and the fragment take no part in the choice of a path.
  auto path = target.substr(0, target.find_first_of("?#"));
  // The character after the prefix has to be a slash, so "/api/account/login" belongs here and
  // "/api/accounts" does not.
  return path == kApiPrefix || (path.starts_with(kApiPrefix) && path[kApiPrefix.size()] == '/');
}

// Logs the details and gives the client a general sentence: 503 when the database cannot be
// reached, 500 otherwise. The host and viewer functions also call it just for the log entry and
// ignore what it returns.
AccountService::Failure AccountService::server_failure(const Error& error) const {
  server_log("account request failed: {}", error.to_string());
  if (is_unreachable(error)) return Failure{503, std::string(UserText(kDatabaseAway).text()), false};
  return Failure{500, std::string(kServerFault), false};
}

void AccountService::tell_host(const std::string& device_id, const signalling::ToHost& message) {
  // The callback may be unset, and the message is then dropped.
  if (hosts_.send) hosts_.send(device_id, message);
}

// Answers a preflight itself, sends the rest through route and turns the outcome into a response.
// Refusals get the CORS headers too; without them the app could not read the error text.
awaitable<Response> AccountService::handle(const Request& request, std::string client) {
  const bool app_origin = request[http::field::origin] == kAppOrigin;
  auto with_cors = [&](Response response) {
    if (app_origin) {
      response.set(http::field::access_control_allow_origin, kAppOrigin);
      // The headers depend on the Origin sent, so caches have to keep answers for different
      // origins apart.
      response.set(http::field::vary, "Origin");
    }
    return response;
  };
  // A browser's preflight carries no token and no body, so it has to be answered before route
  // would refuse its method.
  if (request.method() == http::verb::options) {
    // A preflight from any other origin gets 403 and no CORS headers, so the browser does not send
    // the real request.
    Response response{app_origin ? http::status::no_content : http::status::forbidden, request.version()};
    response.set(http::field::server, "kestro-server");
    response.keep_alive(request.keep_alive());
    if (app_origin) {
      response.set(http::field::access_control_allow_methods, "GET, POST");
      response.set(http::field::access_control_allow_headers, "Authorization, Content-Type");
      // The browser may reuse this answer for 600 seconds, which is ten minutes.
      response.set(http::field::access_control_max_age, "600");
    }
    response.prepare_payload();
    co_return with_cors(std::move(response));
  }
  auto answer = co_await route(request, client);
  if (!answer) {
    co_return with_cors(json_response(request, answer.error().status,
                                      {{"error", answer.error().error}, {"verify", answer.error().verify}}));
  }
  // Sign-in answers hold the lists inside "account", while account and desk answers hold them at
  // the top. Both places are looked at, and an answer without such lists passes unchanged.
  if (auto account = answer->find("account"); account != answer->end() && account->is_object())
    co_await mark_online_elsewhere(*account);
  co_await mark_online_elsewhere(*answer);
  co_return with_cors(json_response(request, 200, *answer));
}

// Cheap checks come first: method, body size, content type, then the JSON itself. A refusal at any
// of them happens before the store or the hash queue is touched.
awaitable<AccountService::Answer<json>> AccountService::route(const Request& request, const std::string& client) {
  std::string_view target = request.target();
  // Expects a target for which is_api_path was true: on a path shorter than the prefix, substr
  // would throw.
  auto path = target.substr(0, target.find_first_of("?#")).substr(kApiPrefix.size());
  // Makes the address with and without a final slash the same path, the account itself.
  if (path == "/") path = "";
  const bool get = request.method() == http::verb::get;
  if (!get && request.method() != http::verb::post) co_return refuse(405, kUnreadable);
  if (request.body().size() > AccountLimits::kMaxBodyBytes) co_return refuse(413, kUnreadable);
  // A POST must say it is JSON: a page of another site can send plain text or form data
  // without asking first, but not application/json.
  if (!get && !is_json_type(request[http::field::content_type])) co_return refuse(415, kUnreadable);
  json body = json::object();
  // A POST without a body counts as an empty object, so its fields read as missing instead of
  // failing the parse.
  if (!get && !request.body().empty()) {
    // The last argument turns exceptions off; a text that is not JSON comes back as a discarded
    // value, tested next.
    body = json::parse(request.body(), nullptr, false);
    if (body.is_discarded() || !body.is_object()) co_return refuse(400, kUnreadable);
  }
  // These five work without a token, as they are how one is obtained; a password or a mailed code
  // stands in for it. Other paths fall through to authenticate.
  if (!get) {
    if (path == "/signup") co_return co_await signup(body, client);
    if (path == "/login") co_return co_await login(body, client);
    if (path == "/verify") co_return co_await verify(body, client);
    if (path == "/code") co_return co_await send_code(body, client);
    if (path == "/reset") co_return co_await reset(body, client);
  }
  // From here on a sign-in is needed, and that check comes before the path is looked at: an
  // unknown path without a token gives 401, not 404.
  auto me = co_await authenticate(request);
  if (!me) co_return std::unexpected(me.error());
  // These two stand apart from signed_in_call because they check a password and so need the
  // client's address for the attempt limits.
  if (!get && path == "/password") co_return co_await change_password(*me, body, client);
  if (!get && path == "/delete") co_return co_await delete_account(*me, body, client);
  co_return co_await signed_in_call(*me, request, path, body);
}

// Finds the sign-in of a bearer token. Only the token's hash goes to the store, which does not
// hold the token itself.
awaitable<AccountService::Answer<SignInRow>> AccountService::authenticate(const Request& request) {
  std::string_view header = request[http::field::authorization];
  if (!header.starts_with("Bearer ")) co_return refuse(401, kSignedOut);
  // Seven characters is the length of "Bearer " with its blank.
  auto token = header.substr(7);
  if (!is_token_text(token)) co_return refuse(401, kSignedOut);
  const auto hash = token_hash(token);
  auto row = co_await on_store([hash](AccountStore& store) { return store.sign_in_by_token_hash(hash); });
  if (!row) co_return std::unexpected(server_failure(row.error()));
  // The row was found by this very hash; comparing it again in constant time keeps the decision
  // out of the database's own comparison rules.
  if (!*row || !same_secret((*row)->token_hash, hash)) co_return refuse(401, kSignedOut);
  co_return **row;
}

// Spends one attempt of the client's address and, if asked, one of the account. Success hands back
// the address; callers only look at whether it is an error.
AccountService::Answer<std::string> AccountService::limit(const std::string& client, std::string_view email,
                                                          bool count_for_account) {
  // The client's budget is asked first, so requests refused for their origin do not use up the
  // account's budget.
  if (!limits_.take(per_address_, client)) return refuse(429, kTooManyAttempts);
  if (count_for_account && !email.empty() && !limits_.take(per_account_, std::string(email)))
    return refuse(429, kTooManyAttempts);
  return std::string(email);
}

// Shared start of login, verify and reset. The result has two layers: an error is a ready refusal,
// while an empty optional means no such account, which the caller has to handle itself because
// login still spends a hash on it.
awaitable<AccountService::Answer<std::optional<AccountRow>>> AccountService::attempted_account(
    const json& body, const std::string& client, UserText unknown, bool count_for_account) {
  auto typed = text_field(body, "email");
  if (!typed) co_return std::unexpected(typed.error());
  auto email = normalise_email(*typed);
  // An address that cannot be valid gets the caller's text for an unknown one, so it stands out in
  // no way.
  if (!email) co_return refuse(403, unknown);
  if (auto allowed = limit(client, *email, count_for_account); !allowed) co_return std::unexpected(allowed.error());
  auto account = co_await on_store([email = *email](AccountStore& store) { return store.account_by_email(email); });
  if (!account) co_return std::unexpected(server_failure(account.error()));
  co_return std::move(*account);
}

// Comes back empty both when the queue did not run the job and when hashing itself failed; callers
// answer either with 503.
awaitable<std::optional<std::string>> AccountService::hash_off_thread(std::string password,
                                                                      HashQueue::Priority priority) {
  // Two optionals are nested here: the outer one is the queue's, the inner one the outcome of
  // hash_password.
  auto hash = co_await hashes_.run<std::optional<std::string>>(
      priority, [password = std::move(password)]() -> std::optional<std::string> {
        auto made = hash_password(password);
        if (!made) return std::nullopt;
        return std::move(*made);
      });
  if (!hash) co_return std::nullopt;
  co_return std::move(*hash);
}

// Empty means the check was not made, false means a wrong password. Callers have to keep the two
// apart: the first becomes 503, and only the second may count as a failed attempt.
awaitable<std::optional<bool>> AccountService::verify_off_thread(std::string hash, std::string password) {
  co_return co_await hashes_.run<bool>(
      HashQueue::Priority::sign_in,
      [hash = std::move(hash), password = std::move(password)] { return verify_password(hash, password); });
}

// Stores the hash of a new code, then mails the code. purpose is "verify" or "reset" and keys the
// stored row, so a code for one does not work for the other.
awaitable<Result<>> AccountService::mail_code(const AccountRow& account, std::string_view purpose) {
  const auto now = unix_now();
  // Within the interval nothing is sent, yet the caller sees success: the code mailed a moment ago
  // is still the one to use.
  if (now - account.last_code_at < AccountLimits::kCodeInterval) co_return Result<>{};  // one code a minute
  const auto code = new_code();
  // Only the keyed hash goes to the store; the code itself goes into the mail and nowhere else.
  auto stored = co_await on_store([id = account.id, purpose = std::string(purpose), hash = code_hash(code_key_, code),
                                   now](AccountStore& store) {
    return store.transaction([&]() -> Result<> {
      // The code and the time it was made are stored together: the time alone would hold back the
      // next mail with no code to use, the code alone would leave the interval unenforced.
      if (auto put = store.put_code(id, purpose, hash, now + AccountLimits::kCodeLifetime, AccountLimits::kCodeTries);
          !put)
        return put;
      return store.set_last_code_at(id, now);
    });
  });
  if (!stored) co_return stored;
  const bool reset = purpose == "reset";
  // Queued only after the code is stored, so a mailed code can be found. The text says 15 minutes
  // in words and has to be kept in step with kCodeLifetime.
  mailer_.send(Mail{account.email, reset ? "Your Kestro password reset code" : "Confirm your Kestro account",
                    fmt::format("Your Kestro code is {}\n\n{}\nThe code works for 15 minutes.\n\n"
                                "If you did not ask for it, ignore this mail.\n",
                                code,
                                reset ? "Enter it in Kestro to choose a new password."
                                      : "Enter it in Kestro to confirm your email address.")});
  co_return Result<>{};
}

// Tells whether a typed code is right. True and false are plain answers; an expired code and a
// store failure come back as ready refusals. With keep set, a matching code stays in the store.
awaitable<AccountService::Answer<bool>> AccountService::check_code(const AccountRow& account, std::string_view purpose,
                                                                   std::string_view code, bool keep) {
  // Looked up, compared and used up (or spent a try) in one call, as nothing else runs between.
  enum class Match { none, expired, matched };
  auto checked = co_await on_store([id = account.id, purpose = std::string(purpose), typed = code_hash(code_key_, code),
                                    keep](AccountStore& store) -> Result<Match> {
    auto row = store.code(id, purpose);
    if (!row) return fail(row.error());
    // No code on record looks to the caller like a wrong one.
    if (!*row) return Match::none;
    // The second in which a code expires already counts as expired.
    if ((*row)->expires <= unix_now()) {
      (void)store.delete_code(id, purpose);
      return Match::expired;
    }
    if (same_secret(typed, (*row)->code_hash)) {
      // verify asks for this because the password still has to be checked; it deletes the code
      // itself once both are right.
      if (keep) return Match::matched;
      if (auto done = store.delete_code(id, purpose); !done) return fail(done.error());
      return Match::matched;
    }
    // A wrong try: the code dies after the last one.
    if (auto spent = store.spend_code_try(id, purpose); !spent) return fail(spent.error());
    // Reached after a wrong try was counted, and reported as no match.
    return Match::none;
  });
  if (!checked) co_return std::unexpected(server_failure(checked.error()));
  // Said openly, unlike other misses, because the user has to ask for a new code.
  if (*checked == Match::expired) co_return refuse(403, kExpiredCode);
  co_return *checked == Match::matched;
}

void AccountService::mail_sign_up_notice(const AccountRow& account) {
  // A budget of its own per address, so repeated sign-ups with someone's address cannot fill their
  // mailbox.
  if (!limits_.take(AccountLimits::kSignUpNotices, account.email)) return;
  mailer_.send(Mail{account.email, "Someone tried to create a Kestro account with your address",
                    "Someone tried to create a Kestro account with this email address, which already has one.\n\n"
                    "If it was you, sign in instead, or reset your password if you have forgotten it.\n"
                    "If it was not you, ignore this mail: your account has not changed.\n"});
}

// Last step of login, verify and reset: makes a token, stores its hash and answers with the token
// and the whole account. Callers have to have proved the user's identity before this point.
awaitable<AccountService::Answer<json>> AccountService::issue_sign_in(const AccountRow& account, const json& body) {
  auto label = shown_text(body, "label", AccountLimits::kMaxNameChars, "This name is too long.");
  if (!label) co_return std::unexpected(label.error());
  // The label names this sign-in, and a client that sends none still gets a readable entry.
  if (label->empty()) *label = "Unknown app";
  // The plain token exists only in this call and in the answer, so it cannot be shown to the user
  // again later.
  const auto token = new_token();
  auto added = co_await on_store([id = account.id, hash = token_hash(token), label = *label](AccountStore& store) {
    // Adding and trimming are one transaction, so a failed trim also takes back the new sign-in
    // and the limit holds.
    return store.transaction([&]() -> Result<Id> {
      auto sign_in = store.add_sign_in(id, hash, label, unix_now());
      if (!sign_in) return sign_in;
      // The oldest sign-ins give way beyond the limit.
      auto count = store.sign_in_count(id);
      if (!count) return fail(count.error());
      // The new sign-in is already counted. One above the limit therefore means that one old
      // sign-in has to go.
      if (*count > AccountLimits::kMaxSignIns) {
        if (auto trimmed = store.trim_sign_ins(id, AccountLimits::kMaxSignIns); !trimmed) return fail(trimmed.error());
      }
      return sign_in;
    });
  });
  if (!added) co_return std::unexpected(server_failure(added.error()));
  // Trimming, or the reset before it, may have ended sign-ins that connected hosts were linked
  // through; those hosts are told now.
  co_await refresh_links(account.id);
  auto data = co_await account_answer(account.id);
  if (!data) co_return data;
  co_return json{{"token", token}, {"account", std::move(*data)}};
}

// Makes an unconfirmed account and mails a code. It does not sign the user in: that takes verify,
// with the code and the password.
awaitable<AccountService::Answer<json>> AccountService::signup(const json& body, const std::string& client) {
  // A deep queue answers at once: sign-ups wait behind sign-ins and must not hold memory.
  if (!hashes_.has_room(HashQueue::Priority::sign_up)) co_return refuse(503, kBusy);
  auto typed = text_field(body, "email");
  auto password = text_field(body, "password");
  if (!typed || !password) co_return refuse(400, kUnreadable);
  auto email = normalise_email(*typed);
  if (!email) co_return refuse(400, kBadEmail);
  // The form of the input is checked before an attempt is spent, so a password that is too short
  // costs the user nothing.
  if (auto problem = password_problem(*password)) co_return refuse(400, *problem);
  if (auto allowed = limit(client, *email); !allowed) co_return std::unexpected(allowed.error());
  // Every sign-up costs its hash, whether or not the address has an account, and is answered
  // alike: the caller learns nothing; the address's owner is told by mail.
  auto hash = co_await hash_off_thread(*password, HashQueue::Priority::sign_up);
  // Room was seen at the start, but other requests may have filled the queue since, so this can
  // still fail.
  if (!hash) co_return refuse(503, kBusy);
  // The account as it stands after this sign-up: made unless the address has one. A
  // sign-up never changes another sign-up's password: the account keeps the first one,
  // and confirming it takes both the mailed code and that password.
  auto account = co_await on_store([email = *email, hash = *hash](AccountStore& store) -> Result<AccountRow> {
    auto existing = store.account_by_email(email);
    if (!existing) return fail(existing.error());
    // A confirmed account is handed back untouched and the hash just made is dropped.
    if (*existing && (*existing)->verified) return std::move(**existing);
    if (!*existing) {
      auto created = store.create_account(email, hash, unix_now());
      if (!created) return fail(created.error());
      // The log entry depends on whether a row was made; the account is read again below in either
      // case.
      if (*created) server_log("account created");
    }
    // Read back to get the row as stored, with the id and the time of the last code that mail_code
    // needs.
    auto account = store.account_by_email(email);
    if (!account) return fail(account.error());
    if (!*account) return fail("account vanished");
    return std::move(**account);
  });
  if (!account) co_return std::unexpected(server_failure(account.error()));
  if (account->verified) {
    mail_sign_up_notice(*account);
    // The same empty object as for a new account, so the answer does not show that the address is
    // taken.
    co_return json::object();
  }
  // An unconfirmed account that already existed gets a code too, so signing up again also serves
  // to have the mail sent again.
  if (auto mailed = co_await mail_code(*account, "verify"); !mailed)
    co_return std::unexpected(server_failure(mailed.error()));
  co_return json::object();
}

// Checks the attempt limits, then the password, then reads the account again before it issues a
// sign-in. An unconfirmed account gets a code in place of a token.
awaitable<AccountService::Answer<json>> AccountService::login(const json& body, const std::string& client) {
  auto password = text_field(body, "password");
  if (!password) co_return refuse(400, kUnreadable);
  // Only wrong passwords spend the account's budget, and once it is spent the addresses
  // that have not been failing are still heard: a guesser cannot lock the owner out.
  auto account = co_await attempted_account(body, client, kWrongLogin, false);
  // Only refusals leave here. An account that does not exist goes on, so that it meets the same
  // hash check.
  if (!account) co_return std::unexpected(account.error());
  // Empty for an unknown address; the budgets keyed with it below are used only when there is an
  // account.
  const auto email = *account ? (*account)->email : std::string();
  // One budget for each pair of account and client address, separate from the account's own.
  const auto failing_key = fmt::format("{} {}", email, client);
  // Only looks at the budget. Attempts are spent further down, once the password has proved wrong.
  const bool account_spent = *account && !limits_.has_budget(per_account_, email);
  // Refused only when both budgets are gone. If failures elsewhere have used up the account's, the
  // owner's own address still has the pair's budget and may go on to the password check.
  if (account_spent && !limits_.has_budget(AccountLimits::kFailingAddress, failing_key))
    co_return refuse(429, kTooManyAttempts);
  // An unknown address costs a hash as well, so the answer's time tells nothing.
  auto ok = co_await verify_off_thread(*account ? (*account)->password_hash : decoy_password_hash(), *password);
  if (!ok) co_return refuse(503, kBusy);
  // The account has to exist for these budgets; the client's own budget was already spent in
  // attempted_account.
  if (!*ok && *account) {
    (void)limits_.take(per_account_, email);
    (void)limits_.take(AccountLimits::kFailingAddress, failing_key);
    if (account_spent) co_return refuse(429, kTooManyAttempts);
  }
  // A matching hash is not enough by itself: the decoy stands in when there is no account, so the
  // account is tested as well.
  if (!*ok || !*account) co_return refuse(403, kWrongLogin);
  // The store may have changed while the hash was checked.
  auto current = co_await on_store([email](AccountStore& store) { return store.account_by_email(email); });
  if (!current) co_return std::unexpected(server_failure(current.error()));
  // The account was deleted while the password was being checked.
  if (!*current) co_return refuse(403, kWrongLogin);
  // From here the fresh row counts, so a confirmation that came in meanwhile is seen.
  account = std::move(*current);
  if (!(*account)->verified) {
    if (auto mailed = co_await mail_code(**account, "verify"); !mailed)
      co_return std::unexpected(server_failure(mailed.error()));
    // Sent only after the password was right, so a stranger does not learn from it that the
    // account exists.
    co_return refuse(403, kNotConfirmed, true);
  }
  co_return co_await issue_sign_in(**account, body);
}

// Confirms a new account with the mailed code and the password from sign-up, then signs the user
// in.
awaitable<AccountService::Answer<json>> AccountService::verify(const json& body, const std::string& client) {
  auto code = text_field(body, "code");
  auto password = text_field(body, "password");
  if (!code || !password) co_return refuse(400, kUnreadable);
  auto account = co_await attempted_account(body, client, kWrongCode);
  if (!account) co_return std::unexpected(account.error());
  // The same answer as for a wrong code, so the text does not show whether the address has an
  // account.
  if (!*account) co_return refuse(403, kWrongCode);
  // The code proves the address, the password proves the sign-up: both, or no account.
  auto matched = co_await check_code(**account, "verify", digits_only(*code), true);
  if (!matched) co_return std::unexpected(matched.error());
  if (!*matched) co_return refuse(403, kWrongCode);
  auto ok = co_await verify_off_thread((*account)->password_hash, *password);
  if (!ok) co_return refuse(503, kBusy);
  const Id id = (*account)->id;
  // A wrong password also costs one of the code's tries, so a valid code does not allow endless
  // guessing.
  if (!*ok) {
    auto spent = co_await on_store([id](AccountStore& store) { return store.spend_code_try(id, "verify"); });
    if (!spent) co_return std::unexpected(server_failure(spent.error()));
    co_return refuse(403, kWrongLogin);
  }
  auto updated = co_await on_store([id](AccountStore& store) -> Result<std::optional<AccountRow>> {
    // Using up the code and confirming the account succeed or fail together, so a failure leaves
    // the code usable for another try.
    auto confirmed = store.transaction([&]() -> Result<> {
      if (auto done = store.delete_code(id, "verify"); !done) return done;
      return store.set_verified(id);
    });
    if (!confirmed) return fail(confirmed.error());
    return store.account_by_id(id);
  });
  if (!updated) co_return std::unexpected(server_failure(updated.error()));
  // The account vanished in between; the client hears the same as for a wrong code.
  if (!*updated) co_return refuse(403, kWrongCode);
  co_return co_await issue_sign_in(**updated, body);
}

// Mails a code on request. A reset code goes to any account, a verify code only to one not
// confirmed yet; in the other cases the answer is the same empty object and no mail goes out.
awaitable<AccountService::Answer<json>> AccountService::send_code(const json& body, const std::string& client) {
  auto typed = text_field(body, "email");
  auto purpose = text_field(body, "purpose");
  if (!typed || !purpose) co_return refuse(400, kUnreadable);
  // purpose becomes the key of the stored code, so only the two known words are let through.
  if (*purpose != "verify" && *purpose != "reset") co_return refuse(400, kUnreadable);
  auto email = normalise_email(*typed);
  if (!email) co_return refuse(400, kBadEmail);
  // Only the client's budget is spent. The pace of mails to one account is kept by the interval in
  // mail_code.
  if (!limits_.take(per_address_, client)) co_return refuse(429, kTooManyAttempts);
  auto account = co_await on_store([email = *email](AccountStore& store) { return store.account_by_email(email); });
  if (!account) co_return std::unexpected(server_failure(account.error()));
  // The same answer whether or not the address has an account.
  if (*account && (*purpose == "reset" || !(*account)->verified)) {
    if (auto mailed = co_await mail_code(**account, *purpose); !mailed)
      co_return std::unexpected(server_failure(mailed.error()));
  }
  co_return json::object();
}

// Sets a new password with a mailed code and signs the user in, with no sign-in or old password
// needed.
awaitable<AccountService::Answer<json>> AccountService::reset(const json& body, const std::string& client) {
  auto code = text_field(body, "code");
  auto password = text_field(body, "password");
  if (!code || !password) co_return refuse(400, kUnreadable);
  // Checked before the code, so a new password that breaks the rules does not cost the user the
  // code or one of its tries.
  if (auto problem = password_problem(*password)) co_return refuse(400, *problem);
  auto account = co_await attempted_account(body, client, kWrongCode);
  if (!account) co_return std::unexpected(account.error());
  if (!*account) co_return refuse(403, kWrongCode);
  auto matched = co_await check_code(**account, "reset", digits_only(*code));
  if (!matched) co_return std::unexpected(matched.error());
  if (!*matched) co_return refuse(403, kWrongCode);
  auto hash = co_await hash_off_thread(*password);
  if (!hash) co_return refuse(503, kBusy);
  const Id id = (*account)->id;
  auto updated = co_await on_store([id, hash = *hash](AccountStore& store) -> Result<std::optional<AccountRow>> {
    // The new hash, the confirmation and the end of the old sign-ins take effect together;
    // otherwise a failure midway could leave old sign-ins alive beside the new password.
    auto changed = store.transaction([&]() -> Result<> {
      if (auto set = store.set_password_hash(id, hash); !set) return set;
      // The code came by mail, so the user has shown that the address is theirs, and an
      // unconfirmed account becomes confirmed.
      if (auto set = store.set_verified(id); !set) return set;
      // A new password ends every sign-in made with the old one.
      return store.end_sign_ins_except(id, 0);
    });
    if (!changed) return fail(changed.error());
    // Read again in its own call: a failure here is the old answer of a wrong code.
    auto read = store.account_by_id(id);
    if (!read) return std::optional<AccountRow>();
    return read;
  });
  if (!updated) co_return std::unexpected(server_failure(updated.error()));
  if (!*updated) co_return refuse(403, kWrongCode);
  co_return co_await issue_sign_in(**updated, body);
}

// Needs the current password besides the token, so a borrowed open app is not enough to take over
// the account.
awaitable<AccountService::Answer<json>> AccountService::change_password(const SignInRow& me, const json& body,
                                                                        const std::string& client) {
  auto current = text_field(body, "current");
  auto next = text_field(body, "new");
  if (!current || !next) co_return refuse(400, kUnreadable);
  if (auto problem = password_problem(*next)) co_return refuse(400, *problem);
  // The current password could be guessed through this call, so it counts against the same budgets
  // as the other password checks.
  if (auto allowed = limit(client, me.email); !allowed) co_return std::unexpected(allowed.error());
  auto account = co_await on_store([id = me.account_id](AccountStore& store) { return store.account_by_id(id); });
  if (!account) co_return std::unexpected(server_failure(account.error()));
  // The token was good a moment ago, but the account has gone since.
  if (!*account) co_return refuse(401, kSignedOut);
  auto ok = co_await verify_off_thread((*account)->password_hash, *current);
  if (!ok) co_return refuse(503, kBusy);
  if (!*ok) co_return refuse(403, kWrongCurrent);
  auto hash = co_await hash_off_thread(*next);
  if (!hash) co_return refuse(503, kBusy);
  // Stores the hash and ends the account's other sign-ins in one transaction. The sign-in that
  // made this request is kept, so the user stays signed in here.
  auto changed = co_await on_store([me, hash = *hash](AccountStore& store) {
    return store.transaction([&]() -> Result<> {
      if (auto set = store.set_password_hash(me.account_id, hash); !set) return set;
      return store.end_sign_ins_except(me.account_id, me.id);
    });
  });
  if (!changed) co_return std::unexpected(server_failure(changed.error()));
  // Hosts linked through one of the ended sign-ins drop out of the account and are told so.
  co_await refresh_links(me.account_id);
  co_return json::object();
}

// Removes the account after one more password check, then brings the connected hosts in line with
// the store.
awaitable<AccountService::Answer<json>> AccountService::delete_account(const SignInRow& me, const json& body,
                                                                       const std::string& client) {
  auto current = text_field(body, "current");
  if (!current) co_return refuse(400, kUnreadable);
  if (auto allowed = limit(client, me.email); !allowed) co_return std::unexpected(allowed.error());
  auto account = co_await on_store([id = me.account_id](AccountStore& store) { return store.account_by_id(id); });
  if (!account) co_return std::unexpected(server_failure(account.error()));
  if (!*account) co_return refuse(401, kSignedOut);
  auto ok = co_await verify_off_thread((*account)->password_hash, *current);
  if (!ok) co_return refuse(503, kBusy);
  if (!*ok) co_return refuse(403, "Your password isn't right.");
  // The store goes first: if it fails, the links in memory are still true and no host has been
  // told anything.
  auto deleted = co_await on_store([id = me.account_id](AccountStore& store) { return store.delete_account(id); });
  if (!deleted) co_return std::unexpected(server_failure(deleted.error()));
  // links_ is separate from the store and would go on naming the deleted account. One host can be
  // a computer of the account and wait at its desk at once, so both are tested and it may get two
  // messages.
  for (auto& [device_id, link] : links_) {
    if (link.account == me.account_id) {
      link.account.reset();
      tell_host(device_id, to_host::Account{std::nullopt,
                                            std::string(UserText("The account of this computer was deleted.").text())});
    }
    if (link.desk == me.account_id) {
      link.desk.reset();
      tell_host(device_id, to_host::Support{std::nullopt, std::string(UserText(kSupporterClosed).text())});
    }
  }
  server_log("account deleted");
  co_return json::object();
}

// Dispatches the calls of a signed-in user in turn. Calls that change contacts, computers or the
// support desk answer with the whole account or desk, so the client needs no second request.
awaitable<AccountService::Answer<json>> AccountService::signed_in_call(const SignInRow& me, const Request& request,
                                                                       std::string_view path, const json& body) {
  const bool get = request.method() == http::verb::get;
  // Path segments between a prefix and "/delete", percent-decoded.
  auto segment = [&](std::string_view prefix) -> std::optional<std::string> {
    // Deleting is a POST to a path that ends in /delete; anything else gives nothing, and the next
    // test is tried.
    if (get || !path.starts_with(prefix) || !path.ends_with("/delete")) return std::nullopt;
    // Seven is the length of "/delete". For "/contacts/123456789/delete" that is 26 - 10 - 7 = 9
    // characters, the id.
    auto middle = path.substr(prefix.size(), path.size() - prefix.size() - 7);
    // A further slash would mean more than one segment. It is looked for before decoding, so an
    // encoded slash stays part of the segment.
    if (middle.empty() || middle.find('/') != std::string_view::npos) return std::nullopt;
    return percent_decode(middle);
  };
  if (get && path.empty()) co_return co_await account_answer(me.account_id);
  if (!get && path == "/logout") {
    // Ends only the sign-in that made this request; the user's other apps stay signed in.
    auto ended = co_await on_store([id = me.id](AccountStore& store) { return store.end_sign_in(id); });
    if (!ended) co_return std::unexpected(server_failure(ended.error()));
    // Computers added through this sign-in may have left the account with it.
    co_await refresh_links(me.account_id);
    co_return json::object();
  }
  if (get && path == "/history") {
    auto rows = co_await on_store(
        [id = me.account_id](AccountStore& store) { return store.history(id, AccountLimits::kHistoryShown); });
    if (!rows) co_return std::unexpected(server_failure(rows.error()));
    auto list = json::array();
    // A session still running has no end time and is sent with null for "ended".
    for (const auto& row : *rows) {
      list.push_back({{"device_id", row.device_id},
                      {"device_name", row.device_name},
                      {"client", row.client},
                      {"direction", row.direction},
                      {"by", row.by},
                      {"started", row.started},
                      {"ended", row.ended ? json(*row.ended) : json(nullptr)}});
    }
    co_return json{{"history", std::move(list)}};
  }
  if (!get && path == "/contacts") {
    auto device_id = text_field(body, "device_id");
    if (!device_id) co_return std::unexpected(device_id.error());
    // Tested before the names, so a wrong id is the first thing the user hears about.
    if (!is_device_id(*device_id)) co_return refuse(400, kBadDeviceId);
    auto name = shown_text(body, "name", AccountLimits::kMaxNameChars, "This name is too long.");
    if (!name) co_return std::unexpected(name.error());
    auto group = shown_text(body, "group", AccountLimits::kMaxNameChars, "This name is too long.");
    if (!group) co_return std::unexpected(group.error());
    auto put =
        co_await on_store([id = me.account_id, contact = ContactRow{*device_id, *name, *group}](AccountStore& store) {
          return store.put_contact(id, contact, AccountLimits::kMaxContacts, unix_now());
        });
    if (!put) co_return std::unexpected(server_failure(put.error()));
    // A false result, unlike an error, means that the limit of contacts was reached.
    if (!*put) co_return refuse(409, "Your address book is full.");
    co_return co_await account_answer(me.account_id);
  }
  if (auto id = segment("/contacts/")) {
    if (!is_device_id(*id)) co_return refuse(400, kBadDeviceId);
    auto done = co_await on_store(
        [account = me.account_id, id = *id](AccountStore& store) { return store.delete_contact(account, id); });
    if (!done) co_return std::unexpected(server_failure(done.error()));
    co_return co_await account_answer(me.account_id);
  }
  // Takes a computer out of the account, in the store first and then in the live link.
  if (auto id = segment("/computers/")) {
    if (!is_device_id(*id)) co_return refuse(400, kBadDeviceId);
    // The account goes along with the id, so a user cannot take out a computer that belongs to
    // someone else.
    auto removed = co_await on_store(
        [account = me.account_id, id = *id](AccountStore& store) { return store.unlink_computer_of(account, id); });
    if (!removed) co_return std::unexpected(server_failure(removed.error()));
    // Told only when the store did remove it and the connected host still counts to this account;
    // the host may have signed in elsewhere during the wait.
    if (auto link = links_.find(*id); *removed && link != links_.end() && link->second.account == me.account_id) {
      link->second.account.reset();
      tell_host(*id, to_host::Account{std::nullopt,
                                      std::string(UserText("This computer was taken out of your account.").text())});
    }
    co_return co_await account_answer(me.account_id);
  }
  if (get && path == "/support") co_return co_await desk_answer(me, request);
  if (!get && path == "/support/tickets") {
    auto note = shown_text(body, "note", AccountLimits::kMaxNoteChars, "This note is too long.");
    if (!note) co_return std::unexpected(note.error());
    auto added = co_await on_store([me, note = *note](AccountStore& store) -> Result<bool> {
      // Only the making of the desk matters here. It ensures that a desk exists before a code for
      // it is handed out, which support_desk relies on.
      auto desk = desk_of(store, me.account_id, me.email);
      if (!desk) return fail(desk.error());
      const auto now = unix_now();
      // The last member, used_by, starts empty and is filled when the first computer joins with
      // this code.
      TicketRow ticket{new_ticket_code(10), note, me.account_id, now, now + AccountLimits::kTicketLifetime,
                       std::nullopt};
      return store.add_ticket(ticket, AccountLimits::kMaxTickets, now);
    });
    if (!added) co_return std::unexpected(server_failure(added.error()));
    // False stands for too many open tickets, as opposed to a failing store.
    if (!*added) co_return refuse(409, "You have too many open links. Delete some first.");
    co_return co_await desk_answer(me, request);
  }
  if (auto code = segment("/support/tickets/")) {
    auto done = co_await on_store(
        [account = me.account_id, code = *code](AccountStore& store) { return store.delete_ticket(account, code); });
    if (!done) co_return std::unexpected(server_failure(done.error()));
    co_return co_await desk_answer(me, request);
  }
  // The supporter sends a waiting host away. The host is told only while its live link still
  // points to this desk.
  if (auto id = segment("/support/waiting/")) {
    if (!is_device_id(*id)) co_return refuse(400, kBadDeviceId);
    auto removed = co_await on_store(
        [account = me.account_id, id = *id](AccountStore& store) { return store.delete_waiting(account, id); });
    if (!removed) co_return std::unexpected(server_failure(removed.error()));
    if (auto link = links_.find(*id); link != links_.end() && link->second.desk == me.account_id) {
      link->second.desk.reset();
      tell_host(*id, to_host::Support{std::nullopt, std::string(UserText(kSupporterClosed).text())});
    }
    co_return co_await desk_answer(me, request);
  }
  // Sets the name and the link name of the user's desk.
  if (!get && path == "/support/link") {
    auto name = shown_text(body, "name", AccountLimits::kMaxNameChars, "This name is too long.");
    if (!name) co_return std::unexpected(name.error());
    auto handle = text_field(body, "handle");
    if (!handle) co_return std::unexpected(handle.error());
    // Lets the user paste a whole link as well as type the name: "host/s/My-Desk" becomes
    // "my-desk".
    auto wanted = support_code_of(*handle);
    if (!is_handle(wanted)) co_return refuse(400, "Use 3 to 30 lowercase letters, numbers or dashes.");
    auto put = co_await on_store([me, name = *name, wanted](AccountStore& store) -> Result<bool> {
      // Makes the desk first if there is none; after that only a failure matters.
      auto desk = desk_of(store, me.account_id, me.email);
      if (!desk) return fail(desk.error());
      return store.put_desk(me.account_id, name, wanted);
    });
    if (!put) co_return std::unexpected(server_failure(put.error()));
    // False means that the link name is already in use by another desk.
    if (!*put) co_return refuse(409, "That link name is taken. Try another.");
    // Waiting hosts learn the new name, which the supporter's requests will carry.
    const auto supporter = name->empty() ? std::string(kUnnamedSupporter) : *name;
    for (auto& [device_id, link] : links_) {
      // Hosts at other desks are passed over, and so are those that already show this name, as
      // when only the link name changed.
      if (link.desk != me.account_id || link.supporter == supporter) continue;
      link.supporter = supporter;
      tell_host(device_id, to_host::Support{supporter, std::nullopt});
    }
    co_return co_await desk_answer(me, request);
  }
  // These paths exist but not with this method or form, so they get 405; what is left gets 404.
  if (path.empty() || path == "/history" || path == "/support" || path.starts_with("/support/") ||
      path.starts_with("/contacts") || path.starts_with("/computers/") || path == "/logout")
    co_return refuse(405, kUnreadable);
  co_return refuse(404, kUnreadable);
}

// Collects the account with its contacts and computers. Many calls end here, so a change of these
// fields shows in all their answers.
awaitable<AccountService::Answer<json>> AccountService::account_answer(Id id) {
  // The three reads share one store call, so the coroutine waits once instead of three times.
  auto rows = co_await on_store([id](AccountStore& store) -> Result<AccountRows> {
    AccountRows rows;
    auto account = store.account_by_id(id);
    if (!account) return fail(account.error());
    // No account leaves rows.account empty, which becomes a 401 below rather than a server fault.
    if (!*account) return rows;
    rows.account = std::move(*account);
    auto contacts = store.contacts(id);
    if (!contacts) return fail(contacts.error());
    rows.contacts = std::move(*contacts);
    auto computers = store.computers(id);
    if (!computers) return fail(computers.error());
    rows.computers = std::move(*computers);
    return rows;
  });
  if (!rows) co_return std::unexpected(server_failure(rows.error()));
  if (!rows->account) co_return refuse(401, kSignedOut);
  // Without the callback each host counts as offline. handle later asks elsewhere about those that
  // are false here.
  auto online = [&](const std::string& device_id) { return hosts_.online && hosts_.online(device_id); };
  auto contact_list = json::array();
  for (const auto& row : rows->contacts) {
    contact_list.push_back(
        {{"device_id", row.device_id}, {"name", row.name}, {"group", row.group}, {"online", online(row.device_id)}});
  }
  auto computer_list = json::array();
  for (const auto& row : rows->computers) {
    computer_list.push_back({{"id", row.device_id}, {"name", row.name}, {"online", online(row.device_id)}});
  }
  co_return json{
      {"email", rows->account->email}, {"contacts", std::move(contact_list)}, {"computers", std::move(computer_list)}};
}
// Second pass over a finished answer: collects the entries marked offline, asks about them in one
// call and sets those found to online. It only ever turns false into true.
awaitable<void> AccountService::mark_online_elsewhere(json& answer) {
  if (!hosts_.online_anywhere || !answer.is_object()) co_return;
  // Points into answer itself, so nothing may be added to or removed from its lists until the
  // results are written back.
  std::vector<json*> entries;
  std::vector<std::string> ids;
  // Each list is paired with the member that holds its device id: computers call it "id", the
  // other two "device_id".
  for (const auto& [list, key] : {std::pair{"contacts", "device_id"}, {"computers", "id"}, {"waiting", "device_id"}}) {
    auto it = answer.find(list);
    if (it == answer.end() || !it->is_array()) continue;
    for (auto& entry : *it) {
      auto online = entry.find("online");
      auto id = entry.find(key);
      // Entries already online need no question, and one without a usable id cannot be asked
      // about.
      if (online == entry.end() || *online != false || id == entry.end() || !id->is_string()) continue;
      entries.push_back(&entry);
      ids.push_back(id->get<std::string>());
    }
  }
  // With nothing to ask, the call is skipped and the answer goes out at once.
  if (ids.empty()) co_return;
  auto found = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::vector<bool>)>(
      [this, ids = std::move(ids)](auto handler) mutable {
        // The handler can only be moved, so it is held through a shared pointer that the copyable
        // callbacks can carry.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        hosts_.online_anywhere(std::move(ids), [shared](std::vector<bool> online) {
          // Resumed through its executor, never inside the bus's own call.
          auto executor = asio::get_associated_executor(*shared);
          asio::post(executor,
                     [shared, online = std::move(online)]() mutable { std::move (*shared)(std::move(online)); });
        });
      },
      asio::use_awaitable);
  // Results match the ids by position. If fewer come back than were asked for, the remaining
  // entries stay offline.
  for (std::size_t i = 0; i < entries.size() && i < found.size(); ++i)
    if (found[i]) (*entries[i])["online"] = true;
}

// Gives the account's desk and makes one if needed. It uses the store directly, so it has to be
// called on a store worker, inside on_store.
Result<DeskRow> AccountService::desk_of(AccountStore& store, Id account, std::string_view email) {
  auto desk = store.desk(account);
  if (!desk) return fail(desk.error());
  if (*desk) return **desk;
  // A desk is made on first use, with a link name from the address and a random tail.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // The random tail is new each time, so a link name that was taken is not tried again.
    auto handle = default_handle(email);
    auto put = store.put_desk(account, "", handle);
    if (!put) return fail(put.error());
    // A false result means the name was taken and leads to the next attempt; an error has already
    // left the loop.
    if (*put) return DeskRow{account, "", handle};
  }
  return fail("no free support link name");
}

// The scheme and host that support links start with. A configured address wins; otherwise it is
// put together from the request.
std::string AccountService::public_base(const Request& request) const {
  if (!settings_.public_url.empty()) return settings_.public_url;
  std::string_view host = request[http::field::host];
  // The Host header comes from the client and ends up in links, so only characters of host names,
  // ports and bracketed IPv6 addresses pass. Anything else falls back to the listening address.
  const bool plain_host = !host.empty() && host.size() <= 255 && std::ranges::all_of(host, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '[' || c == ']';
  });
  // Behind a trusted proxy this server may itself speak plain HTTP while people reach it by HTTPS,
  // so a configured proxy counts as secure.
  const bool secure = settings_.tls() || !settings_.trusted_proxy.empty();
  return fmt::format(
      "{}://{}", secure ? "https" : "http",
      plain_host ? std::string(host) : fmt::format("{}:{}", settings_.listen_host, settings_.listen_port));
}

// The whole support desk as the client shows it: link, name, open tickets and waiting hosts. The
// desk is made here if the user has none.
awaitable<AccountService::Answer<json>> AccountService::desk_answer(const SignInRow& me, const Request& request) {
  auto rows = co_await on_store([me](AccountStore& store) -> Result<DeskRows> {
    auto desk = desk_of(store, me.account_id, me.email);
    if (!desk) return fail(desk.error());
    auto tickets = store.tickets(me.account_id, unix_now());
    if (!tickets) return fail(tickets.error());
    auto waiting = store.waiting(me.account_id);
    if (!waiting) return fail(waiting.error());
    return DeskRows{std::move(*desk), std::move(*tickets), std::move(*waiting)};
  });
  if (!rows) co_return std::unexpected(server_failure(rows.error()));
  const auto base = public_base(request);
  auto ticket_list = json::array();
  // Tickets and the desk itself share the "/s/" path. What a code means is settled when it is
  // looked up: a ticket first, then a link name.
  for (const auto& ticket : rows->tickets) {
    ticket_list.push_back({{"code", ticket.code},
                           {"url", fmt::format("{}/s/{}", base, ticket.code)},
                           {"note", ticket.note},
                           {"expires", ticket.expires}});
  }
  auto waiting_list = json::array();
  for (const auto& row : rows->waiting) {
    waiting_list.push_back({{"device_id", row.device_id},
                            {"name", row.name},
                            {"note", row.note},
                            {"online", hosts_.online && hosts_.online(row.device_id)},
                            {"since", row.since}});
  }
  // handle repeats the last part of the link, so the client can offer it for editing by itself.
  co_return json{{"link", fmt::format("{}/s/{}", base, rows->desk.handle)},
                 {"name", rows->desk.name},
                 {"handle", rows->desk.handle},
                 {"tickets", std::move(ticket_list)},
                 {"waiting", std::move(waiting_list)}};
}

// Called after sign-ins have ended: takes those hosts out of the account that the store no longer
// counts to it, and tells them to sign in again.
awaitable<void> AccountService::refresh_links(Id account) {
  // The ids are copied because links_ can change while the store is asked.
  std::vector<std::string> devices;
  for (const auto& [device_id, link] : links_) {
    if (link.account == account) devices.push_back(device_id);
  }
  if (devices.empty()) co_return;
  // Which of them the store still has in the account (unknown ones count as out).
  auto kept = co_await on_store([devices, account](AccountStore& store) {
    std::vector<bool> kept;
    for (const auto& device_id : devices) {
      auto stored = store.computer_link(device_id);
      kept.push_back(stored && *stored && (*stored)->account_id == account);
    }
    return kept;
  });
  for (std::size_t i = 0; i < devices.size(); ++i) {
    auto link = links_.find(devices[i]);
    // Leaves a host alone if the store kept it, if it has gone offline, or if it joined another
    // account during the wait.
    if (kept[i] || link == links_.end() || link->second.account != account) continue;
    link->second.account.reset();
    tell_host(devices[i], to_host::Account{std::nullopt, std::string(UserText(kSignInEnded).text())});
  }
}

// Lines up a host's messages so that they run one after the other. Otherwise a quick sign-out
// could overtake the slower sign-in before it.
void AccountService::queue_leg(const std::string& device_id, HostLeg leg) {
  auto& link = links_[device_id];
  // A fresh entry has epoch 0. Counting up first makes the number 1 or more and different for each
  // connection, even for the same device id.
  if (link.epoch == 0) link.epoch = ++epochs_;
  // The leg that is running still stands in the queue and counts toward this limit.
  if (link.legs.size() >= AccountLimits::kMaxHostLegsWaiting) {
    server_log("host {} sent account or support messages faster than they are answered: dropped", device_id);
    return;
  }
  link.legs.push_back(std::move(leg));
  // A length of one means that nothing was running, so a runner is started. A second leg makes the
  // length two and is picked up by the runner already at work; starting another would run both at
  // once.
  if (link.legs.size() == 1) asio::co_spawn(executor_, run_legs(device_id, link.epoch), asio::detached);
}

// Works off one host's queue and ends when it is empty or the connection has gone. Between the
// last pop and the test for empty there is no wait, so no leg can slip in unnoticed.
awaitable<void> AccountService::run_legs(std::string device_id, std::uint64_t epoch) {
  for (;;) {
    auto* link = live_link(device_id, epoch);
    if (!link || link->legs.empty()) co_return;
    // The leg stays at the front, as the one running, until it is done.
    auto leg = link->legs.front();
    co_await leg(epoch);
    // The host may have left, or left and come back, while the leg ran. With another epoch the new
    // connection has its own runner, and this one must not touch its queue.
    link = live_link(device_id, epoch);
    if (!link) co_return;
    link->legs.pop_front();
  }
}

// Finds the link of exactly this connection, or null. The pointer is good only until the next
// co_await, since host_offline may erase the entry.
AccountService::HostLink* AccountService::live_link(const std::string& device_id, std::uint64_t epoch) {
  auto it = links_.find(device_id);
  return it != links_.end() && it->second.epoch == epoch ? &it->second : nullptr;
}

// Handles a host's sign-in or sign-out by queueing link_host, which calls done with the answer.
// The arguments are copied because the leg may run much later.
void AccountService::host_account(const std::string& device_id, const std::string& name, const std::string& token,
                                  std::function<void(const signalling::ToHost&)> done) {
  queue_leg(device_id, [this, device_id, name, token, done = std::move(done)](std::uint64_t epoch) {
    return link_host(device_id, name, token, epoch, done);
  });
}

// Ties a host to the account its token belongs to, or unties it. The store is brought up to date
// first and the live link follows.
awaitable<void> AccountService::link_host(std::string device_id, std::string name, std::string token,
                                          std::uint64_t epoch, std::function<void(const signalling::ToHost&)> done) {
  auto answer = [](std::optional<std::string> email, std::optional<UserText> error) {
    return to_host::Account{std::move(email),
                            error ? std::optional<std::string>(std::string(error->text())) : std::nullopt};
  };
  // Until the token is checked the host belongs to no account, so no viewer is let in on the
  // strength of the old link.
  if (auto* link = live_link(device_id, epoch)) link->account.reset();
  // An empty token means that the host signs out. A failing store is only logged, since the live
  // link is already cleared.
  if (token.empty()) {
    auto unlinked = co_await on_store([device_id](AccountStore& store) { return store.unlink_computer(device_id); });
    if (!unlinked) server_log("unlink failed: {}", unlinked.error().to_string());
    co_return done(answer(std::nullopt, std::nullopt));
  }
  std::optional<SignInRow> sign_in;
  if (is_token_text(token)) {
    const auto hash = token_hash(token);
    auto row = co_await on_store([hash](AccountStore& store) { return store.sign_in_by_token_hash(hash); });
    if (!row) {
      server_failure(row.error());
      co_return done(answer(std::nullopt, kServerFault));
    }
    if (*row && same_secret((*row)->token_hash, hash)) sign_in = **row;
  }
  // The token is malformed or no longer known, so the stored link goes as well; the host would
  // otherwise stay listed in the account.
  if (!sign_in) {
    (void)co_await on_store([device_id](AccountStore& store) { return store.unlink_computer(device_id); });
    co_return done(answer(std::nullopt, kSignInEnded));
  }
  auto linked =
      co_await on_store([device_id, name, account = sign_in->account_id, id = sign_in->id](AccountStore& store) {
        // The sign-in's id is stored with the link, along with the account it belongs to.
        return store.link_computer(device_id, account, id, name, AccountLimits::kMaxComputers, unix_now());
      });
  if (!linked) {
    server_failure(linked.error());
    co_return done(answer(std::nullopt, kServerFault));
  }
  // False means that the account has reached its limit of computers; the live link stays cleared.
  if (!*linked) {
    co_return done(answer(std::nullopt,
                          "Your account has as many computers as it can hold. Remove one under My computers first."));
  }
  // If the host has gone meanwhile, the stored link stands but there is no live state to set.
  if (auto* link = live_link(device_id, epoch)) {
    link->account = sign_in->account_id;
    // admit_viewer passes this address on when a viewer of the same account connects.
    link->email = sign_in->email;
  }
  server_log("host {} linked to an account", device_id);
  done(answer(sign_in->email, std::nullopt));
}

// Queued like host_account and in the same line, so account and support messages of one host do
// not run side by side.
void AccountService::host_support(const std::string& device_id, const std::string& name, const std::string& code,
                                  const std::string& note, const std::string& address,
                                  std::function<void(const signalling::ToHost&)> done) {
  queue_leg(device_id, [this, device_id, name, code, note, address, done = std::move(done)](std::uint64_t epoch) {
    return join_desk(device_id, name, code, note, address, epoch, done);
  });
}

// Puts a host on the waiting list of the desk its code names. The steps are: spend no more guesses
// than allowed, find the ticket or desk, clean the note, check the joins from this address, make
// room, then store the entry and set the live link.
awaitable<void> AccountService::join_desk(std::string device_id, std::string name, std::string typed_code,
                                          std::string typed_note, std::string address, std::uint64_t epoch,
                                          std::function<void(const signalling::ToHost&)> done) {
  auto answer = [](std::optional<std::string> supporter, std::optional<UserText> error) {
    return to_host::Support{std::move(supporter),
                            error ? std::optional<std::string>(std::string(error->text())) : std::nullopt};
  };
  // A host waits at one desk at most; the old one is let go before the new code is looked at.
  if (auto* link = live_link(device_id, epoch)) link->desk.reset();
  const auto code = support_code_of(typed_code);
  // An empty code means that the host stops waiting, so it is taken off the list wherever it
  // stands.
  if (code.empty()) {
    (void)co_await on_store([device_id](AccountStore& store) { return store.delete_waiting_everywhere(device_id); });
    co_return done(answer(std::nullopt, std::nullopt));
  }
  // For store failures: the details go to the log and the host gets the general sentence.
  auto failed = [&](const Error& error) {
    server_failure(error);
    return answer(std::nullopt, kServerFault);
  };
  // Guesses are held to a few a minute per host socket and per address; a known code costs nothing.
  const auto device_key = "host " + device_id;
  // Only looks at the two budgets; unknown below spends them, once a code has turned out wrong.
  if (!limits_.has_budget(AccountLimits::kSupportMissesPerSocket, device_key) ||
      !limits_.has_budget(AccountLimits::kSupportMissesPerAddress, address)) {
    server_log("support code refused for {} from {}: too many unknown codes", device_id, address);
    co_return done(answer(std::nullopt, kTooManyAttempts));
  }
  auto unknown = [&] {
    (void)limits_.take(AccountLimits::kSupportMissesPerSocket, device_key);
    (void)limits_.take(AccountLimits::kSupportMissesPerAddress, address);
    return answer(std::nullopt, kUnknownSupportCode);
  };
  const auto now = unix_now();
  // Finds what the code stands for in one store call. A ticket used elsewhere comes back without a
  // desk, an unknown code with neither ticket nor desk.
  auto target = co_await on_store([code, device_id, now](AccountStore& store) -> Result<SupportTarget> {
    SupportTarget target;
    auto ticket = store.ticket(code, now);
    if (!ticket) return fail(ticket.error());
    Id desk_account = 0;
    if (*ticket) {
      target.ticket = std::move(*ticket);
      // Used on another computer: the caller says so, the desk is not needed.
      if (target.ticket->used_by && *target.ticket->used_by != device_id) return target;
      desk_account = target.ticket->account_id;
    } else {
      auto desk = store.desk_by_handle(code);
      if (!desk) return fail(desk.error());
      // Neither a ticket nor a link name. The empty target leads to the answer for an unknown
      // code.
      if (!*desk) return target;
      desk_account = (*desk)->account_id;
    }
    auto account = store.account_by_id(desk_account);
    if (!account) return fail(account.error());
    // The account behind the code is gone, which the host sees as an unknown code.
    if (!*account) return target;
    auto desk = desk_of(store, desk_account, (*account)->email);
    if (!desk) return fail(desk.error());
    target.desk = std::move(*desk);
    return target;
  });
  if (!target) co_return done(failed(target.error()));
  if (target->ticket && target->ticket->used_by && *target->ticket->used_by != device_id)
    co_return done(answer(std::nullopt, "This one-off link was already used on another computer. Ask for a new one."));
  // Comes after the test for a used ticket, which also has no desk but gets an answer of its own
  // and costs no guess.
  if (!target->desk) co_return done(unknown());
  const Id desk_account = target->desk->account_id;
  // Notes are shown to the supporter only: control characters go, the length is capped.
  std::string note;
  // Control characters become blanks one for one; bytes of longer UTF-8 characters are not
  // touched.
  for (char c : typed_note) note += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  while (utf8_length(note) > AccountLimits::kMaxNoteChars) {
    note.pop_back();
    while (!note.empty() && (static_cast<unsigned char>(note.back()) & 0xC0) == 0x80) note.pop_back();
  }
  // A cut may leave half a character; drop the lead byte of it too.
  if (!note.empty() && static_cast<unsigned char>(note.back()) >= 0xC0) note.pop_back();
  // Only an address's first few devices a while may join; one already waiting there rejoins freely.
  auto already = co_await on_store(
      [desk_account, device_id](AccountStore& store) { return store.is_waiting(desk_account, device_id); });
  if (!already) co_return done(failed(already.error()));
  // take runs only for a host not on the list yet, so one that reconnects does not use up the
  // joins of its address.
  if (!*already && !limits_.take(AccountLimits::kSupportJoinsPerAddress, address)) {
    server_log("support join refused for {} from {}: too many devices from this address", device_id, address);
    co_return done(answer(std::nullopt, kTooManyAttempts));
  }
  // Has to come before the entry is stored: it clears out hosts that have gone when the list is
  // full.
  if (auto pruned = co_await prune_waiting(desk_account); !pruned) co_return done(failed(pruned.error()));
  // A ticket already used by this same computer lets it in again without being marked a second
  // time.
  const bool use_ticket = target->ticket && !target->ticket->used_by;
  auto put = co_await on_store([desk_account, row = WaitingRow{device_id, name, note, now}, code,
                                use_ticket](AccountStore& store) -> Result<bool> {
    auto put = store.put_waiting(desk_account, row, AccountLimits::kMaxWaiting);
    // A full list returns here, before the ticket is marked, so the one-off code can still be used
    // later.
    if (!put || !*put || !use_ticket) return put;
    if (auto used = store.use_ticket(code, row.device_id); !used) return fail(used.error());
    return true;
  });
  if (!put) co_return done(failed(put.error()));
  if (!*put) co_return done(answer(std::nullopt, "Too many people are waiting for this supporter. Try again later."));
  const auto supporter = target->desk->name.empty() ? std::string(kUnnamedSupporter) : target->desk->name;
  // Set last and only for the connection that asked; admit_viewer reads both values when the
  // supporter connects.
  if (auto* link = live_link(device_id, epoch)) {
    link->desk = desk_account;
    link->supporter = supporter;
  }
  server_log("host {} waits on a support desk", device_id);
  done(answer(supporter, std::nullopt));
}

// Forgets the connection together with its waiting legs. A leg still running finds no live link
// afterwards, and the next connection gets a new epoch. The stored link and waiting entry are not
// touched.
void AccountService::host_offline(const std::string& device_id) { links_.erase(device_id); }

// Looks up whose desk a code leads to without joining it or marking a ticket as used. It is empty
// for an unknown code and also when the store fails, which is logged.
awaitable<std::optional<SupportDesk>> AccountService::support_desk(std::string typed_code) {
  const auto code = support_code_of(typed_code);
  if (code.empty()) co_return std::nullopt;
  auto found = co_await on_store([code](AccountStore& store) -> Result<std::optional<SupportDesk>> {
    Id account = 0;
    // Tickets are tried before link names, the same order as in join_desk, so both read a code
    // alike.
    auto ticket = store.ticket(code, unix_now());
    if (!ticket) return fail(ticket.error());
    if (*ticket) {
      account = (*ticket)->account_id;
    } else {
      auto desk = store.desk_by_handle(code);
      if (!desk || !*desk) return std::optional<SupportDesk>();
      account = (*desk)->account_id;
    }
    // An account always has its desk by the time it hands out a code.
    auto desk = store.desk(account);
    if (!desk || !*desk) return std::optional<SupportDesk>();
    return SupportDesk{(*desk)->name, (*desk)->handle};
  });
  if (!found) {
    server_failure(found.error());
    co_return std::nullopt;
  }
  co_return std::move(*found);
}

awaitable<Result<>> AccountService::prune_waiting(Id desk_account) {
  // An entry whose host has gone stays on show (as not online) until the list is full; then
  // such entries make room, so hosts that came and went cannot hold the list.
  auto waiting = co_await on_store([desk_account](AccountStore& store) { return store.waiting(desk_account); });
  if (!waiting) co_return fail(waiting.error());
  // While there is room nothing is removed, so the supporter still sees hosts that went offline.
  if (waiting->size() < AccountLimits::kMaxWaiting) co_return Result<>{};
  std::vector<std::string> gone;
  for (const auto& row : *waiting) {
    if (!hosts_.online || !hosts_.online(row.device_id)) gone.push_back(row.device_id);
  }
  // One store call for the whole list; the first failure stops it, and entries removed by then
  // stay removed.
  co_return co_await on_store([desk_account, gone = std::move(gone)](AccountStore& store) -> Result<> {
    for (const auto& device_id : gone) {
      if (auto removed = store.delete_waiting(desk_account, device_id); !removed) return fail(removed.error());
    }
    return {};
  });
}

// Notes a new viewer and works out what its sign-in entitles it to. done gets the result, possibly
// before this function returns.
void AccountService::viewer_connect(const std::string& sid, const std::string& device_id, const std::string& token,
                                    bool empty_password, const std::string& client,
                                    std::function<void(ViewerAdmission)> done) {
  // Made before the token is looked up, so the start and end of the session find an entry even if
  // the store is slow.
  sessions_[sid] = ViewerSession{device_id, std::nullopt, client, {}, false};
  // Without a usable token the viewer counts as not signed in, and an empty admission is given at
  // once with no store call.
  if (!is_token_text(token)) return done(ViewerAdmission{});
  asio::co_spawn(executor_, admit_viewer(sid, device_id, token, empty_password, std::move(done)), asio::detached);
}

// Finds the viewer's sign-in, then grants admission by account, by support desk, by both or by
// neither. A store failure is logged and leaves the admission without a grant.
awaitable<void> AccountService::admit_viewer(std::string sid, std::string device_id, std::string token,
                                             bool empty_password, std::function<void(ViewerAdmission)> done) {
  ViewerAdmission admission;
  const auto hash = token_hash(token);
  auto row = co_await on_store([hash](AccountStore& store) { return store.sign_in_by_token_hash(hash); });
  std::optional<SignInRow> viewer;
  if (!row)
    server_failure(row.error());
  else if (*row && same_secret((*row)->token_hash, hash))
    viewer = **row;
  auto session = sessions_.find(sid);
  if (session == sessions_.end()) co_return done(admission);  // the viewer left meanwhile
  // Kept even when nothing is granted, because the histories name the signed-in viewer.
  session->second.viewer = viewer;
  // The grants are looked at only for a viewer who gave no password.
  if (viewer && empty_password) {
    if (auto link = links_.find(device_id); link != links_.end()) {
      // Host and viewer are signed in to the same account.
      if (link->second.account == viewer->account_id) admission.account = link->second.email;
      if (link->second.desk == viewer->account_id) {
        // The live link may name the desk although the supporter has taken the host off the list,
        // so the store is asked too.
        auto waiting = co_await on_store([account = viewer->account_id, device_id](AccountStore& store) {
          return store.is_waiting(account, device_id);
        });
        // The desk is asked again: the host may have left it meanwhile.
        link = links_.find(device_id);
        if (waiting && *waiting && link != links_.end() && link->second.desk == viewer->account_id)
          admission.support = link->second.supporter;
      }
    }
  }
  done(admission);
}
// Writes the session into the histories. The flag makes a second call for the same session do
// nothing.
void AccountService::session_started(const std::string& sid) {
  auto it = sessions_.find(sid);
  if (it == sessions_.end() || it->second.started) return;
  auto& session = it->second;
  session.started = true;
  // The histories are written on a worker: a session's start never waits on the database.
  stores_->post(
      executor_,
      [device_id = session.device_id, viewer = session.viewer, client = session.client](AccountStore& store) {
        return record_session(store, device_id, viewer, client);
      },
      [this, sid](std::vector<Id> ids) {
        // Looked up again by sid: the iterator from above may no longer be valid when this runs.
        auto it = sessions_.find(sid);
        if (it != sessions_.end()) {
          it->second.history.insert(it->second.history.end(), ids.begin(), ids.end());
          return;
        }
        // Ended before its start was written down.
        if (!ids.empty()) end_histories(std::move(ids));
      });
}

// Adds one entry for the viewer's account and one for the host's, and returns their ids so that
// the end can be written later. It runs on a store worker and must not touch the service's maps.
std::vector<Id> AccountService::record_session(AccountStore& store, const std::string& device_id,
                                               const std::optional<SignInRow>& viewer, const std::string& client) {
  std::vector<Id> ids;
  const auto now = unix_now();
  // A failing or empty lookup gives an empty name; the entry is still written.
  const auto device_name = store.device_name(device_id).value_or("");
  auto host_link = store.computer_link(device_id);
  std::optional<Id> host_account;
  if (host_link && *host_link) host_account = (*host_link)->account_id;
  // Keeps the id of an entry that was written and logs one that failed, so one failure does not
  // lose the other entry.
  auto logged = [&](Result<Id> id) {
    if (id)
      ids.push_back(*id);
    else
      server_log("account request failed: {}", id.error().to_string());
  };
  if (viewer) {
    std::string shown = device_name;
    if (auto contacts = store.contacts(viewer->account_id)) {
      for (const auto& contact : *contacts) {
        // The name from the viewer's own address book goes before the one the computer gave
        // itself.
        if (contact.device_id == device_id && !contact.name.empty()) shown = contact.name;
      }
    }
    logged(store.add_history(viewer->account_id, {device_id, shown, client, "out", viewer->email, now},
                             AccountLimits::kHistoryKept));
  }
  // When both sides are the same account, the "out" entry is enough. A viewer of account 5 on a
  // host of account 7 makes two entries, on a host of account 5 just one; a viewer without a
  // sign-in makes only the host's, with "by" empty.
  if (host_account && (!viewer || viewer->account_id != *host_account)) {
    logged(store.add_history(*host_account, {device_id, device_name, client, "in", viewer ? viewer->email : "", now},
                             AccountLimits::kHistoryKept));
  }
  return ids;
}

void AccountService::end_histories(std::vector<Id> ids) {
  stores_->post(
      executor_,
      [ids = std::move(ids), now = unix_now()](AccountStore& store) {
        for (auto id : ids) (void)store.end_history(id, now);
        return true;
      },
      [](bool) {});
}

// Closes a session, whether or not it had started.
void AccountService::session_ended(const std::string& sid) {
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) return;
  // The ids are missing if the session did not start or its start is still being written; in the
  // second case the callback in session_started finds the entry gone and ends them itself.
  if (!it->second.history.empty()) end_histories(std::move(it->second.history));
  sessions_.erase(it);
}

}  // namespace kestro::server::account
