#pragma once
// The account service: the HTTP API under "/api/account" (sign-up, sign-in with a token
// per sign-in, codes by mail, saved devices, own computers, history, the support desk)
// and the account and support legs of signalling (a host linked to an account, a device
// waiting on a supporter's desk, a viewer admitted on the strength of its token).
//
// Runs on the server's io thread; password hashing runs on a pool of its own, and every
// statement on the store's workers (each with its own connection), so a slow or absent
// database holds a worker and the call that waits for it, never the sockets.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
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
#include "hash_queue.hpp"
#include "limits.hpp"
#include "settings.hpp"
#include "signalling/signalling.hpp"
#include "site.hpp"
#include "store_workers.hpp"

namespace kestro::server::account {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// What the service needs of the signalling hub.
struct HostDirectory {
  // Online on this node.
  std::function<bool(const std::string& device_id)> online;
  std::function<void(const std::string& device_id, const signalling::ToHost& message)> send;
  // With other nodes: which of the IDs are online on any node; done is called on the
  // service's thread, with all false while the other nodes cannot be asked.
  std::function<void(std::vector<std::string> ids, std::function<void(std::vector<bool>)> done)> online_anywhere;
};

// The account and support members of a host's "connect", none when not filled.
struct ViewerAdmission {
  std::optional<std::string> account;
  std::optional<std::string> support;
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
  // Support codes a host socket, and an address, may try that match no desk or link.
  static constexpr Rate kSupportMissesPerSocket{"support-miss-device", 5, std::chrono::minutes(1)};
  static constexpr Rate kSupportMissesPerAddress{"support-miss-address", 20, std::chrono::minutes(1)};
  // Devices one address may put on support desks' waiting lists.
  static constexpr Rate kSupportJoinsPerAddress{"support-join-address", 10, std::chrono::hours(1)};
  // Wrong passwords from one address on one account before that address counts as failing:
  // once the account's own budget is spent, only addresses that have not been failing are heard.
  static constexpr Rate kFailingAddress{"sign-in-failing", 3, std::chrono::minutes(15)};
  // Mails to an account's owner about a sign-up with their address.
  static constexpr Rate kSignUpNotices{"sign-up-notice", 1, std::chrono::hours(1)};
  // Hashes that may wait: sign-ins of existing accounts, and (far fewer) sign-ups.
  static constexpr std::size_t kSignInsWaitingPerWorker = 16;
  static constexpr std::size_t kSignUpsWaitingPerWorker = 2;
  // Hashes at once whatever the cores: each holds 64 MiB.
  static constexpr std::size_t kMaxHashWorkers = 4;
  // Account and support messages of one host that may wait for the store; a host sends
  // one at a time, so more are dropped.
  static constexpr std::size_t kMaxHostLegsWaiting = 8;
  // Connections (and workers) for the statements on a PostgreSQL server; SQLite has one.
  static constexpr std::size_t kPostgresWorkers = 4;
};

class AccountService {
 public:
  // executor: the io thread's, where the service runs and its workers' answers come back.
  static Result<std::unique_ptr<AccountService>> create(const Settings& settings, RateLimits& limits,
                                                        asio::any_io_executor executor);
  ~AccountService();

  void set_hosts(HostDirectory hosts) { hosts_ = std::move(hosts); }

  static bool is_api_path(std::string_view target);
  // One API request; client is the caller's address (for the limits).
  awaitable<Response> handle(const Request& request, std::string client);

  // Host "account" {token}: links the device to the token's account (an empty token
  // takes it out). done gets the host's "account" {email, error}. A host's account and
  // support messages are answered in the order they came.
  void host_account(const std::string& device_id, const std::string& name, const std::string& token,
                    std::function<void(const signalling::ToHost&)> done);
  // Host "support" {code, note}: puts the device on the desk's waiting list (an empty
  // code takes it off). done gets the host's "support" {supporter, error}.
  void host_support(const std::string& device_id, const std::string& name, const std::string& code,
                    const std::string& note, const std::string& address,
                    std::function<void(const signalling::ToHost&)> done);
  void host_offline(const std::string& device_id);
  // The desk a support code opens now (a link name, or a one-off link that has not
  // expired), for the support page; nothing for any other code.
  awaitable<std::optional<SupportDesk>> support_desk(std::string typed_code);

  // A viewer's connect: done gets what the host's "connect" carries in account and
  // support (at once when the viewer brings no token).
  void viewer_connect(const std::string& sid, const std::string& device_id, const std::string& token,
                      bool empty_password, const std::string& client, std::function<void(ViewerAdmission)> done);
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
  // One account or support message of a host, run after the ones before it.
  using HostLeg = std::function<awaitable<void>(std::uint64_t epoch)>;
  struct HostLink {
    std::optional<Id> account;
    std::string email;
    std::optional<Id> desk;
    std::string supporter;
    std::uint64_t epoch = 0;   // this host's entry, told from a later one of the same device
    std::deque<HostLeg> legs;  // the front one runs
  };
  struct ViewerSession {
    std::string device_id;
    std::optional<SignInRow> viewer;
    std::string client;
    std::vector<Id> history;
    bool started = false;
  };
  // Where a host's support code leads.
  struct SupportTarget {
    std::optional<TicketRow> ticket;
    std::optional<DeskRow> desk;  // nothing for an unknown code
  };
  // An account's row and lists, as the store has them.
  struct AccountRows {
    std::optional<AccountRow> account;
    std::vector<ContactRow> contacts;
    std::vector<ComputerRow> computers;
  };
  struct DeskRows {
    DeskRow desk;
    std::vector<TicketRow> tickets;
    std::vector<WaitingRow> waiting;
  };

  AccountService(const Settings& settings, RateLimits& limits, std::string code_key, asio::any_io_executor executor);

  // Runs call(store) on a store worker and resumes the caller here with its result.
  template <class Call>
  auto on_store(Call call) -> awaitable<std::invoke_result_t<Call&, AccountStore&>>;

  // Writes a started session into the viewer's and the host owner's histories; the entries' IDs.
  static std::vector<Id> record_session(AccountStore& store, const std::string& device_id,
                                        const std::optional<SignInRow>& viewer, const std::string& client);
  void end_histories(std::vector<Id> ids);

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
  awaitable<Answer<nlohmann::json>> signed_in_call(const SignInRow& me, const Request& request, std::string_view path,
                                                   const nlohmann::json& body);

  awaitable<Answer<SignInRow>> authenticate(const Request& request);
  Answer<std::string> limit(const std::string& client, std::string_view email, bool count_for_account = true);
  // The account an attempt names: its address read and normalised (else the failure
  // unknown), the attempt counted against the limits (against the account's own only
  // when count_for_account), the account looked up.
  awaitable<Answer<std::optional<AccountRow>>> attempted_account(const nlohmann::json& body, const std::string& client,
                                                                 UserText unknown, bool count_for_account = true);
  awaitable<Answer<nlohmann::json>> account_answer(Id account);
  // Marks the devices of an answer's lists (contacts, computers, waiting) that are online on
  // another node; the lists are made with this node's hosts only.
  awaitable<void> mark_online_elsewhere(nlohmann::json& answer);
  awaitable<Answer<nlohmann::json>> desk_answer(const SignInRow& me, const Request& request);
  // The account's desk, made on first use.
  static Result<DeskRow> desk_of(AccountStore& store, Id account, std::string_view email);
  awaitable<Answer<nlohmann::json>> issue_sign_in(const AccountRow& account, const nlohmann::json& body);
  // Mails a new code unless one went out less than a minute ago.
  awaitable<Result<>> mail_code(const AccountRow& account, std::string_view purpose);
  // Whether code is the account's live code for purpose; a match is used up unless keep.
  awaitable<Answer<bool>> check_code(const AccountRow& account, std::string_view purpose, std::string_view code,
                                     bool keep = false);
  // Tells the owner of a confirmed account that someone tried to sign up with its address.
  void mail_sign_up_notice(const AccountRow& account);
  // When the desk's waiting list is full, takes the entries whose host is offline off it.
  awaitable<Result<>> prune_waiting(Id desk_account);
  // Tells linked hosts whose sign-in has ended that they are no longer in the account.
  awaitable<void> refresh_links(Id account);
  std::string public_base(const Request& request) const;

  void queue_leg(const std::string& device_id, HostLeg leg);
  awaitable<void> run_legs(std::string device_id, std::uint64_t epoch);
  // The host's entry while it is the one a leg began with.
  HostLink* live_link(const std::string& device_id, std::uint64_t epoch);
  awaitable<void> link_host(std::string device_id, std::string name, std::string token, std::uint64_t epoch,
                            std::function<void(const signalling::ToHost&)> done);
  awaitable<void> join_desk(std::string device_id, std::string name, std::string typed_code, std::string typed_note,
                            std::string address, std::uint64_t epoch,
                            std::function<void(const signalling::ToHost&)> done);
  awaitable<void> admit_viewer(std::string sid, std::string device_id, std::string token, bool empty_password,
                               std::function<void(ViewerAdmission)> done);

  awaitable<std::optional<std::string>> hash_off_thread(std::string password,
                                                        HashQueue::Priority priority = HashQueue::Priority::sign_in);
  awaitable<std::optional<bool>> verify_off_thread(std::string hash, std::string password);

  Failure server_failure(const Error& error) const;
  void tell_host(const std::string& device_id, const signalling::ToHost& message);

  const Settings& settings_;
  asio::any_io_executor executor_;
  std::string code_key_;
  Mailer mailer_;
  RateLimits& limits_;
  Rate per_address_;
  Rate per_account_;
  HashQueue hashes_;
  HostDirectory hosts_;
  std::unordered_map<std::string, HostLink> links_;          // online hosts, by device ID
  std::unordered_map<std::string, ViewerSession> sessions_;  // viewers, by sid
  std::uint64_t epochs_ = 0;
  // Last, so they stop (finishing the call under way) before what their answers touch.
  std::unique_ptr<StoreWorkers<AccountStore>> stores_;
};

}  // namespace kestro::server::account
