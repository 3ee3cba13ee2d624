#pragma once
// The account service: the HTTP API under "/api/account" (sign-up, sign-in with a token
// per sign-in, codes by mail, saved devices, own computers, history, the support desk)
// and the account and support legs of signalling (a host linked to an account, a device
// waiting on a supporter's desk, a viewer admitted on the strength of its token).
//
// Runs on the server's io thread; password hashing runs on a pool of its own.

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "account_mail.hpp"
#include "account_store.hpp"
#include "account_texts.hpp"
#include "common/async.hpp"
#include "common/error.hpp"
#include "limits.hpp"
#include "settings.hpp"
#include "site.hpp"

namespace kestro::server::account {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// What the service needs of the signalling hub.
struct HostDirectory {
  std::function<bool(const std::string& device_id)> online;
  std::function<void(const std::string& device_id, const nlohmann::json& message)> send;
};

// The account and support members of a host's "connect", null when not filled.
struct ViewerAdmission {
  nlohmann::json account;
  nlohmann::json support;
};

// Sizes and rates of the service.
struct AccountLimits {
  static constexpr std::size_t kMaxBodyBytes = 8 * 1024;
  static constexpr std::size_t kMaxContacts = 500;
  static constexpr std::size_t kMaxComputers = 100;
  static constexpr std::size_t kMaxTickets = 50;
  static constexpr std::size_t kMaxWaiting = 100;
  static constexpr std::size_t kMaxSignIns = 100;
  static constexpr std::size_t kHistoryKept = 500;
  static constexpr std::size_t kHistoryShown = 100;
  static constexpr std::size_t kMaxNameChars = 64;
  static constexpr std::size_t kMaxNoteChars = 200;
  static constexpr std::int64_t kCodeLifetime = 15 * 60;
  static constexpr std::int64_t kCodeInterval = 60;
  static constexpr int kCodeTries = 5;
  static constexpr std::int64_t kTicketLifetime = 24 * 3600;
};

class AccountService {
 public:
  static Result<std::unique_ptr<AccountService>> create(const Settings& settings);
  ~AccountService();

  void set_hosts(HostDirectory hosts) { hosts_ = std::move(hosts); }

  static bool is_api_path(std::string_view target);
  // One API request; client is the caller's address (for the limits).
  awaitable<Response> handle(const Request& request, std::string client);

  // Host "account" {token}: links the device to the token's account (an empty token
  // takes it out). The answer is the host's "account" {email, error}.
  nlohmann::json host_account(const std::string& device_id, const std::string& name, const std::string& token);
  // Host "support" {code, note}: puts the device on the desk's waiting list (an empty
  // code takes it off). The answer is the host's "support" {supporter, error}.
  nlohmann::json host_support(const std::string& device_id, const std::string& name, const std::string& code,
                              const std::string& note);
  void host_offline(const std::string& device_id);
  // The desk a support code opens now (a link name, or a one-off link that has not
  // expired), for the support page; nothing for any other code.
  std::optional<SupportDesk> support_desk(std::string_view typed_code);

  // A viewer's connect: what the host's "connect" carries in account and support.
  ViewerAdmission viewer_connect(const std::string& sid, const std::string& device_id, const std::string& token,
                                 bool empty_password, const std::string& client);
  // The host's offer reached the viewer: the connection goes into the histories.
  void session_started(const std::string& sid);
  void session_ended(const std::string& sid);

  struct Failure {
    unsigned status;
    std::string error;
    bool verify = false;
  };
  template <class T>
  using Answer = std::expected<T, Failure>;

 private:
  struct HostLink {
    std::optional<Id> account;
    std::string email;
    std::optional<Id> desk;
    std::string supporter;
  };
  struct ViewerSession {
    std::string device_id;
    std::optional<SignInRow> viewer;
    std::string client;
    std::vector<Id> history;
    bool started = false;
  };

  AccountService(const Settings& settings, std::unique_ptr<AccountStore> store, std::string code_key);

  awaitable<Answer<nlohmann::json>> route(const Request& request, const std::string& client);
  awaitable<Answer<nlohmann::json>> signup(const nlohmann::json& body, const std::string& client);
  awaitable<Answer<nlohmann::json>> login(const nlohmann::json& body, const std::string& client);
  awaitable<Answer<nlohmann::json>> verify(const nlohmann::json& body, const std::string& client);
  awaitable<Answer<nlohmann::json>> send_code(const nlohmann::json& body, const std::string& client);
  awaitable<Answer<nlohmann::json>> reset(const nlohmann::json& body, const std::string& client);
  awaitable<Answer<nlohmann::json>> change_password(const SignInRow& me, const nlohmann::json& body,
                                                    const std::string& client);
  awaitable<Answer<nlohmann::json>> delete_account(const SignInRow& me, const nlohmann::json& body,
                                                   const std::string& client);
  Answer<nlohmann::json> signed_in_call(const SignInRow& me, const Request& request, std::string_view path,
                                        const nlohmann::json& body);

  Answer<SignInRow> authenticate(const Request& request);
  Answer<std::string> limit(const std::string& client, std::string_view email);
  // The account an attempt names: its address read and normalised (else the failure
  // unknown), the attempt counted against the limits, the account looked up.
  Answer<std::optional<AccountRow>> attempted_account(const nlohmann::json& body, const std::string& client,
                                                      UserText unknown);
  Answer<nlohmann::json> account_answer(Id account);
  Answer<nlohmann::json> desk_answer(const SignInRow& me, const Request& request);
  Answer<DeskRow> desk_of(Id account, std::string_view email);
  Answer<nlohmann::json> issue_sign_in(const AccountRow& account, const nlohmann::json& body);
  // Mails a new code unless one went out less than a minute ago.
  Result<> mail_code(const AccountRow& account, std::string_view purpose);
  Answer<bool> check_code(const AccountRow& account, std::string_view purpose, std::string_view code);
  // Tells linked hosts whose sign-in has ended that they are no longer in the account.
  void refresh_links(Id account);
  std::string public_base(const Request& request) const;

  awaitable<std::optional<std::string>> hash_off_thread(std::string password);
  awaitable<std::optional<bool>> verify_off_thread(std::string hash, std::string password);

  Failure server_failure(const Error& error) const;
  void tell_host(const std::string& device_id, const nlohmann::json& message);

  const Settings& settings_;
  std::unique_ptr<AccountStore> store_;
  std::string code_key_;
  Mailer mailer_;
  ConnectLimiter per_address_;
  ConnectLimiter per_account_;
  boost::asio::thread_pool hash_pool_;
  std::size_t hash_threads_;
  std::size_t hashes_pending_ = 0;
  HostDirectory hosts_;
  std::unordered_map<std::string, HostLink> links_;          // online hosts, by device ID
  std::unordered_map<std::string, ViewerSession> sessions_;  // viewers, by sid
};

}  // namespace kestro::server::account
