/*
 * Keeps accounts and what hangs off them (sign-ins, codes, contacts, linked computers, history,
 * desks, tickets, waiting devices) in SQL tables on SQLite or PostgreSQL. open() is the way in: it
 * brings the schema up to date and hands out a store only if that worked. A method builds a Query
 * on the shared db_, binds the numbered parameters, steps it and reads the columns by position.
 * Apart from device_name(), a database failure travels up as a failed Result, while a missing row,
 * taken name or full list is an ordinary nullopt or false. Methods that count before they insert
 * do both inside transaction(), so a limit holds with several nodes. Times and limits come from
 * the caller; no clock is read here.
 */
#include "account_store.hpp"

#include <fmt/format.h>

#include <array>

namespace kestro::server::account {

namespace {

// Each step runs once, in order; the database counts how many have run. Written in SQLite's
// words; PostgreSQL gets them translated (Database::table_definition).
constexpr std::array<const char*, 1> kMigrations = {
    "CREATE TABLE accounts ("
    " id INTEGER PRIMARY KEY,"
    " email TEXT NOT NULL UNIQUE,"
    " password_hash TEXT NOT NULL,"
    " verified INTEGER NOT NULL DEFAULT 0,"
    " last_code_at INTEGER NOT NULL DEFAULT 0,"
    " created INTEGER NOT NULL);"
    "CREATE TABLE sign_ins ("
    " id INTEGER PRIMARY KEY,"
    " account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
    " token_hash TEXT NOT NULL UNIQUE,"
    " label TEXT NOT NULL,"
    " created INTEGER NOT NULL);"
    "CREATE INDEX sign_ins_by_account ON sign_ins(account_id);"
    "CREATE TABLE codes ("
    " account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
    " purpose TEXT NOT NULL,"
    " code_hash TEXT NOT NULL,"
    " expires INTEGER NOT NULL,"
    " tries_left INTEGER NOT NULL,"
    " PRIMARY KEY (account_id, purpose));"
    "CREATE TABLE contacts ("
    " account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
    " device_id TEXT NOT NULL,"
    " name TEXT NOT NULL,"
    " grp TEXT NOT NULL,"
    " added INTEGER NOT NULL,"
    " PRIMARY KEY (account_id, device_id));"
    "CREATE TABLE computers ("
    " device_id TEXT PRIMARY KEY,"
    " account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
    " sign_in_id INTEGER NOT NULL REFERENCES sign_ins(id) ON DELETE CASCADE,"
    " name TEXT NOT NULL,"
    " linked INTEGER NOT NULL);"
    "CREATE INDEX computers_by_account ON computers(account_id);"
    "CREATE INDEX computers_by_sign_in ON computers(sign_in_id);"
    "CREATE TABLE history ("
    " id INTEGER PRIMARY KEY,"
    " account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
    " device_id TEXT NOT NULL,"
    " device_name TEXT NOT NULL,"
    " client TEXT NOT NULL,"
    " direction TEXT NOT NULL,"
    " by_email TEXT NOT NULL,"
    " started INTEGER NOT NULL,"
    " ended INTEGER);"
    "CREATE INDEX history_by_account ON history(account_id, id);"
    "CREATE TABLE desks ("
    " account_id INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,"
    " name TEXT NOT NULL,"
    " handle TEXT NOT NULL UNIQUE);"
    "CREATE TABLE tickets ("
    " code TEXT PRIMARY KEY,"
    " account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
    " note TEXT NOT NULL,"
    " created INTEGER NOT NULL,"
    " expires INTEGER NOT NULL,"
    " used_by TEXT);"
    "CREATE INDEX tickets_by_account ON tickets(account_id);"
    "CREATE TABLE waiting ("
    " account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
    " device_id TEXT NOT NULL,"
    " name TEXT NOT NULL,"
    " note TEXT NOT NULL,"
    " since INTEGER NOT NULL,"
    " PRIMARY KEY (account_id, device_id));"
    "CREATE INDEX waiting_by_device ON waiting(device_id);",
};

// Changes the first match only and hands the text back unchanged when there is none. A caller
// therefore gets no sign that its search text was missing, and that text must match the script to
// the letter, spaces included.
std::string replace_first(std::string text, std::string_view from, std::string_view to) {
  if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace

// Follows the length of kMigrations, so appending a step raises it by itself. Steps already
// applied somewhere are never run again there, which means a schema change belongs in a new entry
// at the end, not in an edit of an old one.
int AccountStore::schema_version() { return static_cast<int>(kMigrations.size()); }

// The constructor is private, hence the plain new instead of make_unique. The store owns the
// database from here on: when a migration step fails, both are destroyed on return and the caller
// gets only the error.
Result<std::unique_ptr<AccountStore>> AccountStore::open(std::unique_ptr<Database> db) {
  std::unique_ptr<AccountStore> store(new AccountStore(std::move(db)));
  if (auto migrated = store->migrate(); !migrated) return fail(migrated.error());
  return store;
}

AccountStore::~AccountStore() = default;

Result<> AccountStore::migrate() {
  // Several nodes may start at once on one PostgreSQL server: each step checks the count
  // inside its own write transaction, which only one of them holds at a time.
  for (int step = 0; step < schema_version(); ++step) {
    // The count is read afresh in each round, because another node may have applied this step
    // while we waited for the write transaction. A count read once before the loop could be stale
    // and would run CREATE TABLE twice.
    auto applied = transaction([&]() -> Result<> {
      auto version = db_->schema_version();
      if (!version) return fail(version.error());
      // With one step known here, a stored count of 2 stops the start. This code can't tell what a
      // later step changed in the tables, so it refuses instead of writing to them.
      if (*version > schema_version()) {
        return fail(fmt::format("the database was made by a newer server (schema {}, this one knows {})", *version,
                                schema_version()));
      }
      // The count is the number of steps done, while step starts from 0. A count of 1 means step 0
      // is done (1 > 0, skip); a new database has 0, and 0 > 0 is false, so the script runs.
      if (*version > step) return {};
      std::string script = db_->table_definition(kMigrations[step]);
      // tickets() sorts by rowid, a column PostgreSQL doesn't have by itself, so one is added
      // under the same name and one query serves both databases. The search text has to match the
      // script as table_definition() leaves it, so a change to the opening of the tickets table
      // must be repeated here.
      if (db_->dialect() == Dialect::postgresql) {
        // Tickets made in one second keep their order by SQLite's implicit row number.
        script = replace_first(std::move(script), "CREATE TABLE tickets (",
                               "CREATE TABLE tickets ( rowid BIGINT GENERATED ALWAYS AS IDENTITY,");
      }
      // The script and the new count share one transaction. If either fails, both are rolled back
      // and the next start tries the step again from the same state.
      if (auto done = db_->exec(script); !done) return done;
      return db_->set_schema_version(step + 1);
    });
    // Steps are numbered from 1 in the message, so a failure of kMigrations[0] is reported as
    // schema step 1.
    if (!applied) return fail(std::move(applied.error()).context(fmt::format("schema step {}", step + 1)));
  }
  return {};
}

namespace {

// Reads by position: the SELECT must list id, email, password_hash, verified, last_code_at in this
// order, and q must stand on a row. The flag is stored as 0 or 1 because the schema has it as an
// INTEGER.
AccountRow account_from(const AccountStore::Query& q) {
  return {q.column_int(0), q.column_text(1), q.column_text(2), q.column_int(3) != 0, q.column_int(4)};
}

}  // namespace

// Three outcomes, shared by the other single-row lookups: a failed Result for a database error,
// nullopt for no such row, otherwise the row. The address is compared as given, with no folding of
// case or trimming, so callers must pass it in the same form they gave create_account().
Result<std::optional<AccountRow>> AccountStore::account_by_email(std::string_view email) {
  auto q = query("SELECT id, email, password_hash, verified, last_code_at FROM accounts WHERE email = ?1");
  auto row = q.text(1, email).step();
  if (!row) return fail(row.error());
  if (!*row) return std::nullopt;
  return account_from(q);
}

Result<std::optional<AccountRow>> AccountStore::account_by_id(Id id) {
  auto q = query("SELECT id, email, password_hash, verified, last_code_at FROM accounts WHERE id = ?1");
  auto row = q.integer(1, id).step();
  if (!row) return fail(row.error());
  if (!*row) return std::nullopt;
  return account_from(q);
}

// Leaves it to the UNIQUE constraint on email to settle who gets an address. Looking first and
// inserting afterwards would let two nodes both find it free. The new account starts unverified
// and with last_code_at 0, from the column defaults.
Result<std::optional<Id>> AccountStore::create_account(std::string_view email, std::string_view password_hash,
                                                       std::int64_t now) {
  auto q = query("INSERT INTO accounts (email, password_hash, created) VALUES (?1, ?2, ?3) RETURNING id");
  auto inserted = q.text(1, email).text(2, password_hash).integer(3, now).run_unique();
  if (!inserted) return fail(inserted.error());
  // A taken address arrives here as a false inside a successful Result, apart from the real
  // failures handled one line up. No row was inserted then, so there is no id to read.
  if (!*inserted) return std::nullopt;
  return q.column_int(0);
}

// Changes the hash alone. Existing sign-ins stay valid until end_sign_ins_except() removes them,
// and an id that matches no account changes nothing yet still succeeds, as with the other plain
// updates here.
Result<> AccountStore::set_password_hash(Id account, std::string_view password_hash) {
  return query("UPDATE accounts SET password_hash = ?2 WHERE id = ?1").integer(1, account).text(2, password_hash).run();
}

Result<> AccountStore::set_verified(Id account) {
  return query("UPDATE accounts SET verified = 1 WHERE id = ?1").integer(1, account).run();
}

Result<> AccountStore::set_last_code_at(Id account, std::int64_t when) {
  return query("UPDATE accounts SET last_code_at = ?2 WHERE id = ?1").integer(1, account).integer(2, when).run();
}

Result<> AccountStore::delete_account(Id account) {
  // The other tables follow through their ON DELETE CASCADE.
  return query("DELETE FROM accounts WHERE id = ?1").integer(1, account).run();
}

// Uses step() because RETURNING yields the new id as a row. Unlike create_account(), a repeated
// token_hash isn't an expected answer here: it breaks the UNIQUE constraint and comes back as an
// error.
Result<Id> AccountStore::add_sign_in(Id account, std::string_view token_hash, std::string_view label,
                                     std::int64_t now) {
  auto q = query("INSERT INTO sign_ins (account_id, token_hash, label, created) VALUES (?1, ?2, ?3, ?4) RETURNING id");
  auto done = q.integer(1, account).text(2, token_hash).text(3, label).integer(4, now).step();
  if (!done) return fail(done.error());
  return q.column_int(0);
}

// Joins the account in so that one lookup by token hash yields both the sign-in and the address it
// belongs to. The stored value is a hash, so the caller must hash a presented token the same way
// before asking.
Result<std::optional<SignInRow>> AccountStore::sign_in_by_token_hash(std::string_view token_hash) {
  auto q = query(
      "SELECT s.id, s.account_id, a.email, s.token_hash FROM sign_ins s JOIN accounts a ON a.id = s.account_id "
      "WHERE s.token_hash = ?1");
  auto row = q.text(1, token_hash).step();
  if (!row) return fail(row.error());
  if (!*row) return std::nullopt;
  return SignInRow{q.column_int(0), q.column_int(1), q.column_text(2), q.column_text(3)};
}

// Computers linked through this sign-in go with it, through the ON DELETE CASCADE on
// computers.sign_in_id. The same holds for the two methods below that delete sign-ins.
Result<> AccountStore::end_sign_in(Id sign_in) {
  return query("DELETE FROM sign_ins WHERE id = ?1").integer(1, sign_in).run();
}

Result<> AccountStore::end_sign_ins_except(Id account, Id keep) {
  return query("DELETE FROM sign_ins WHERE account_id = ?1 AND id != ?2").integer(1, account).integer(2, keep).run();
}

Result<std::size_t> AccountStore::sign_in_count(Id account) {
  auto q = query("SELECT count(*) FROM sign_ins WHERE account_id = ?1");
  auto row = q.integer(1, account).step();
  if (!row) return fail(row.error());
  // An aggregate without GROUP BY gives one row even for an account with no sign-ins, so there is
  // no empty case to check; the count is then 0.
  return static_cast<std::size_t>(q.column_int(0));
}

// Age is judged by id, not by the created time, so sign-ins made in the same second still have a
// clear order. With ids 3, 5, 8, 9 and keep 2, the inner SELECT gives 9 and 8, and 3 and 5 are
// deleted. A keep of 0 makes the inner list empty and deletes them all.
Result<> AccountStore::trim_sign_ins(Id account, std::size_t keep) {
  return query(
             "DELETE FROM sign_ins WHERE account_id = ?1 AND id NOT IN (SELECT id FROM sign_ins WHERE account_id = ?1 "
             "ORDER BY id DESC LIMIT ?2)")
      .integer(1, account)
      .integer(2, static_cast<std::int64_t>(keep))
      .run();
}

// The key (account_id, purpose) allows one code per purpose. Storing a new one overwrites the
// hash, the expiry and the tries together, so the earlier code stops matching and the count of
// tries starts over.
Result<> AccountStore::put_code(Id account, std::string_view purpose, std::string_view code_hash, std::int64_t expires,
                                int tries) {
  return query(
             "INSERT INTO codes (account_id, purpose, code_hash, expires, tries_left) VALUES (?1, ?2, ?3, ?4, ?5) "
             "ON CONFLICT(account_id, purpose) DO UPDATE SET code_hash = ?3, expires = ?4, tries_left = ?5")
      .integer(1, account)
      .text(2, purpose)
      .text(3, code_hash)
      .integer(4, expires)
      .integer(5, tries)
      .run();
}

// Returns the row even when its time has passed: expires isn't part of the WHERE, so the caller
// has to compare it with the present time.
Result<std::optional<CodeRow>> AccountStore::code(Id account, std::string_view purpose) {
  auto q = query("SELECT code_hash, expires, tries_left FROM codes WHERE account_id = ?1 AND purpose = ?2");
  auto row = q.integer(1, account).text(2, purpose).step();
  if (!row) return fail(row.error());
  if (!*row) return std::nullopt;
  return CodeRow{q.column_text(0), q.column_int(1), static_cast<int>(q.column_int(2))};
}

// Counts one attempt and removes the code once none are left. From tries_left 3 the row stays with
// 2; from 1 it drops to 0 and the second statement deletes it, after which code() finds nothing.
// With no such code, both statements match no row and the call succeeds.
Result<> AccountStore::spend_code_try(Id account, std::string_view purpose) {
  auto spent = query("UPDATE codes SET tries_left = tries_left - 1 WHERE account_id = ?1 AND purpose = ?2")
                   .integer(1, account)
                   .text(2, purpose)
                   .run();
  if (!spent) return spent;
  return query("DELETE FROM codes WHERE account_id = ?1 AND purpose = ?2 AND tries_left <= 0")
      .integer(1, account)
      .text(2, purpose)
      .run();
}

Result<> AccountStore::delete_code(Id account, std::string_view purpose) {
  return query("DELETE FROM codes WHERE account_id = ?1 AND purpose = ?2").integer(1, account).text(2, purpose).run();
}

// The order is that of first adding, since put_contact() leaves added alone when it renames or
// regroups. device_id settles ties within one second, which keeps the list from changing between
// calls.
Result<std::vector<ContactRow>> AccountStore::contacts(Id account) {
  auto q = query("SELECT device_id, name, grp FROM contacts WHERE account_id = ?1 ORDER BY added, device_id");
  q.integer(1, account);
  std::vector<ContactRow> out;
  // step() gives true for a row and false after the last one. A failure midway returns the error
  // and drops the rows gathered so far, so callers never see a partial list. The other list
  // methods loop the same way.
  for (;;) {
    auto row = q.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    out.push_back({q.column_text(0), q.column_text(1), q.column_text(2)});
  }
  return out;
}

// Tries the update first and counts only if there was nothing to update, so a contact already on a
// full list can still be renamed or moved to another group. The transaction keeps the count true
// until the insert; without it, two callers could both take the last place.
Result<bool> AccountStore::put_contact(Id account, const ContactRow& contact, std::size_t max, std::int64_t now) {
  return transaction([&]() -> Result<bool> {
    {
      auto q = query("UPDATE contacts SET name = ?3, grp = ?4 WHERE account_id = ?1 AND device_id = ?2");
      auto updated =
          q.integer(1, account).text(2, contact.device_id).text(3, contact.name).text(4, contact.group).run();
      if (!updated) return fail(updated.error());
      // The primary key (account_id, device_id) limits the update to one row. Matched rows count
      // even if the new values equal the old ones, so saving an unchanged contact also ends here.
      if (q.changes() == 1) return true;
    }
    auto count_query = query("SELECT count(*) FROM contacts WHERE account_id = ?1");
    auto counted = count_query.integer(1, account).step();
    if (!counted) return fail(counted.error());
    // With max 3, a count of 2 lets the insert through and makes 3; a count of 3 is refused. A max
    // of 0 refuses every new contact.
    if (static_cast<std::size_t>(count_query.column_int(0)) >= max) return false;
    auto inserted = query("INSERT INTO contacts (account_id, device_id, name, grp, added) VALUES (?1, ?2, ?3, ?4, ?5)")
                        .integer(1, account)
                        .text(2, contact.device_id)
                        .text(3, contact.name)
                        .text(4, contact.group)
                        .integer(5, now)
                        .run();
    if (!inserted) return fail(inserted.error());
    return true;
  });
}

Result<> AccountStore::delete_contact(Id account, std::string_view device_id) {
  return query("DELETE FROM contacts WHERE account_id = ?1 AND device_id = ?2")
      .integer(1, account)
      .text(2, device_id)
      .run();
}

Result<std::vector<ComputerRow>> AccountStore::computers(Id account) {
  auto q = query("SELECT device_id, name FROM computers WHERE account_id = ?1 ORDER BY linked, device_id");
  q.integer(1, account);
  std::vector<ComputerRow> out;
  for (;;) {
    auto row = q.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    out.push_back({q.column_text(0), q.column_text(1)});
  }
  return out;
}

// device_id is the primary key of computers, so a computer is linked to at most one account,
// through one sign-in, and this lookup needs no account.
Result<std::optional<ComputerLink>> AccountStore::computer_link(std::string_view device_id) {
  auto q = query("SELECT account_id, sign_in_id FROM computers WHERE device_id = ?1");
  auto row = q.text(1, device_id).step();
  if (!row) return fail(row.error());
  if (!*row) return std::nullopt;
  return ComputerLink{q.column_int(0), q.column_int(1)};
}

// Links a computer, or takes it over if it is linked to another account. The count leaves out the
// computer itself, so linking it again works at the limit: with max 2 and A and B linked, A counts
// 1 other and passes, while C counts 2 and gets false.
Result<bool> AccountStore::link_computer(std::string_view device_id, Id account, Id sign_in, std::string_view name,
                                         std::size_t max, std::int64_t now) {
  return transaction([&]() -> Result<bool> {
    auto count_query = query("SELECT count(*) FROM computers WHERE account_id = ?1 AND device_id != ?2");
    auto counted = count_query.integer(1, account).text(2, device_id).step();
    if (!counted) return fail(counted.error());
    if (static_cast<std::size_t>(count_query.column_int(0)) >= max) return false;
    // In the conflict branch, computers.linked and computers.account_id mean the row as it was
    // before the update. Linking again within the same account keeps the old time, and with it the
    // place in computers(); a change of account sets it to now.
    auto linked = query(
                      "INSERT INTO computers (device_id, account_id, sign_in_id, name, linked) VALUES (?1, ?2, ?3, ?4, "
                      "?5) ON CONFLICT(device_id) DO UPDATE SET account_id = ?2, sign_in_id = ?3, name = ?4, "
                      "linked = CASE WHEN computers.account_id = ?2 THEN computers.linked ELSE ?5 END")
                      .text(1, device_id)
                      .integer(2, account)
                      .integer(3, sign_in)
                      .text(4, name)
                      .integer(5, now)
                      .run();
    if (!linked) return fail(linked.error());
    return true;
  });
}

// Removes the link whichever account holds it, so the caller must already know it may do so.
// unlink_computer_of() is the form for requests made on behalf of an account.
Result<> AccountStore::unlink_computer(std::string_view device_id) {
  return query("DELETE FROM computers WHERE device_id = ?1").text(1, device_id).run();
}

// The account in the WHERE keeps one account from unlinking a computer of another. Both that case
// and an unknown computer answer false.
Result<bool> AccountStore::unlink_computer_of(Id account, std::string_view device_id) {
  auto q = query("DELETE FROM computers WHERE account_id = ?1 AND device_id = ?2");
  auto done = q.integer(1, account).text(2, device_id).run();
  if (!done) return fail(done.error());
  return q.changes() > 0;
}

Result<Id> AccountStore::add_history(Id account, const HistoryRow& row, std::size_t keep) {
  auto insert = query(
      "INSERT INTO history (account_id, device_id, device_name, client, direction, by_email, started) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) RETURNING id");
  auto added = insert.integer(1, account)
                   .text(2, row.device_id)
                   .text(3, row.device_name)
                   .text(4, row.client)
                   .text(5, row.direction)
                   .text(6, row.by)
                   .integer(7, row.started)
                   .step();
  if (!added) return fail(added.error());
  const Id id = insert.column_int(0);
  // Only the newest entries are kept.
  auto pruned = query(
                    "DELETE FROM history WHERE account_id = ?1 AND id <= (SELECT id FROM history WHERE account_id = ?1 "
                    "ORDER BY id DESC LIMIT 1 OFFSET ?2)")
                    .integer(1, account)
                    .integer(2, static_cast<std::int64_t>(keep))
                    .run();
  if (!pruned) return fail(pruned.error());
  return id;
}

// The first end time stands: ended IS NULL makes a second call match no row, and it still
// succeeds. The same goes for an entry that has been pruned in the meantime.
Result<> AccountStore::end_history(Id entry, std::int64_t when) {
  return query("UPDATE history SET ended = ?2 WHERE id = ?1 AND ended IS NULL")
      .integer(1, entry)
      .integer(2, when)
      .run();
}

// Newest first by id, which the index on (account_id, id) serves without a separate sort.
Result<std::vector<HistoryRow>> AccountStore::history(Id account, std::size_t max) {
  auto q = query(
      "SELECT device_id, device_name, client, direction, by_email, started, ended FROM history WHERE account_id = ?1 "
      "ORDER BY id DESC LIMIT ?2");
  q.integer(1, account).integer(2, static_cast<std::int64_t>(max));
  std::vector<HistoryRow> out;
  for (;;) {
    auto row = q.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    HistoryRow entry{q.column_text(0), q.column_text(1), q.column_text(2), q.column_text(3),
                     q.column_text(4), q.column_int(5),  std::nullopt};
    // NULL marks an entry without an end. It has to be asked for before reading, since
    // column_int() returns a plain number and can't express a missing one.
    if (!q.column_null(6)) entry.ended = q.column_int(6);
    out.push_back(std::move(entry));
  }
  return out;
}

Result<std::optional<DeskRow>> AccountStore::desk(Id account) {
  auto q = query("SELECT account_id, name, handle FROM desks WHERE account_id = ?1");
  auto row = q.integer(1, account).step();
  if (!row) return fail(row.error());
  if (!*row) return std::nullopt;
  return DeskRow{q.column_int(0), q.column_text(1), q.column_text(2)};
}

Result<std::optional<DeskRow>> AccountStore::desk_by_handle(std::string_view handle) {
  auto q = query("SELECT account_id, name, handle FROM desks WHERE handle = ?1");
  auto row = q.text(1, handle).step();
  if (!row) return fail(row.error());
  if (!*row) return std::nullopt;
  return DeskRow{q.column_int(0), q.column_text(1), q.column_text(2)};
}

// An account has one desk, so a second call changes its name and handle in place. ON CONFLICT
// covers account_id only: a handle held by another account still breaks its UNIQUE constraint,
// which run_unique() reports as false, and the desk keeps its old name and handle. Saving the
// desk's own handle again is no conflict.
Result<bool> AccountStore::put_desk(Id account, std::string_view name, std::string_view handle) {
  return query(
             "INSERT INTO desks (account_id, name, handle) VALUES (?1, ?2, ?3) "
             "ON CONFLICT(account_id) DO UPDATE SET name = ?2, handle = ?3")
      .integer(1, account)
      .text(2, name)
      .text(3, handle)
      .run_unique();
}

namespace {

// Shared by tickets() and ticket(), whose SELECTs must both list code, note, account_id, created,
// expires, used_by in this order. A NULL used_by becomes nullopt, which tells an unused ticket
// from one with a device recorded.
TicketRow ticket_from(const AccountStore::Query& q) {
  TicketRow row{q.column_text(0), q.column_text(1), q.column_int(2), q.column_int(3), q.column_int(4), std::nullopt};
  if (!q.column_null(5)) row.used_by = q.column_text(5);
  return row;
}

}  // namespace

// Sweeps out the account's expired tickets first, so that they don't take up places under max. A
// ticket is dead from the second it expires: with expires 100 it is swept at now 100, which is the
// exact opposite of the expires > now test in the lookups. A code already in the table, under
// whichever account, breaks the primary key and is an error, not a false.
Result<bool> AccountStore::add_ticket(const TicketRow& ticket, std::size_t max, std::int64_t now) {
  return transaction([&]() -> Result<bool> {
    auto swept = query("DELETE FROM tickets WHERE account_id = ?1 AND expires <= ?2")
                     .integer(1, ticket.account_id)
                     .integer(2, now)
                     .run();
    if (!swept) return fail(swept.error());
    auto count_query = query("SELECT count(*) FROM tickets WHERE account_id = ?1");
    auto counted = count_query.integer(1, ticket.account_id).step();
    if (!counted) return fail(counted.error());
    // Used tickets count too, because the query doesn't look at used_by. They give up their place
    // when they expire or are deleted.
    if (static_cast<std::size_t>(count_query.column_int(0)) >= max) return false;
    auto added = query("INSERT INTO tickets (code, account_id, note, created, expires) VALUES (?1, ?2, ?3, ?4, ?5)")
                     .text(1, ticket.code)
                     .integer(2, ticket.account_id)
                     .text(3, ticket.note)
                     .integer(4, ticket.created)
                     .integer(5, ticket.expires)
                     .run();
    if (!added) return fail(added.error());
    return true;
  });
}

// created has a resolution of one second, so two tickets made in the same second tie on it, and
// rowid then puts the later insert first. Expired tickets may still be in the table, as only
// add_ticket() sweeps them, so they are filtered out here.
Result<std::vector<TicketRow>> AccountStore::tickets(Id account, std::int64_t now) {
  auto q = query(
      "SELECT code, note, account_id, created, expires, used_by FROM tickets WHERE account_id = ?1 AND expires > ?2 "
      "ORDER BY created DESC, rowid DESC");
  q.integer(1, account).integer(2, now);
  std::vector<TicketRow> out;
  for (;;) {
    auto row = q.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    out.push_back(ticket_from(q));
  }
  return out;
}

// Looks the code up across all accounts and tells the caller whose it is through account_id. An
// expired ticket looks the same as an unknown one, but a used one is still returned, so the caller
// has to look at used_by.
Result<std::optional<TicketRow>> AccountStore::ticket(std::string_view code, std::int64_t now) {
  auto q =
      query("SELECT code, note, account_id, created, expires, used_by FROM tickets WHERE code = ?1 AND expires > ?2");
  auto row = q.text(1, code).integer(2, now).step();
  if (!row) return fail(row.error());
  if (!*row) return std::nullopt;
  return ticket_from(q);
}

// Writes used_by whatever it held before and without testing the expiry, so those checks belong to
// the caller, by way of ticket(). Doing both inside one transaction() keeps another node from
// using the ticket in between.
Result<> AccountStore::use_ticket(std::string_view code, std::string_view device_id) {
  return query("UPDATE tickets SET used_by = ?2 WHERE code = ?1").text(1, code).text(2, device_id).run();
}

Result<bool> AccountStore::delete_ticket(Id account, std::string_view code) {
  auto q = query("DELETE FROM tickets WHERE account_id = ?1 AND code = ?2");
  auto done = q.integer(1, account).text(2, code).run();
  if (!done) return fail(done.error());
  return q.changes() > 0;
}

// A device waits at one desk at a time, so its entries under other accounts are removed before the
// new one is written. All of it runs in one transaction, so a failed insert also brings the old
// entry back.
Result<bool> AccountStore::put_waiting(Id account, const WaitingRow& row, std::size_t max) {
  return transaction([&]() -> Result<bool> {
    auto elsewhere = query("DELETE FROM waiting WHERE device_id = ?1 AND account_id != ?2")
                         .text(1, row.device_id)
                         .integer(2, account)
                         .run();
    if (!elsewhere) return fail(elsewhere.error());
    // The device itself is left out of the count, so asking again while the list is full refreshes
    // its entry instead of being refused.
    auto count_query = query("SELECT count(*) FROM waiting WHERE account_id = ?1 AND device_id != ?2");
    auto counted = count_query.integer(1, account).text(2, row.device_id).step();
    if (!counted) return fail(counted.error());
    if (static_cast<std::size_t>(count_query.column_int(0)) >= max) return false;
    // Asking again also renews since, and as waiting() sorts by it, the device moves behind those
    // that have been waiting in the meantime.
    auto put = query(
                   "INSERT INTO waiting (account_id, device_id, name, note, since) VALUES (?1, ?2, ?3, ?4, ?5) "
                   "ON CONFLICT(account_id, device_id) DO UPDATE SET name = ?3, note = ?4, since = ?5")
                   .integer(1, account)
                   .text(2, row.device_id)
                   .text(3, row.name)
                   .text(4, row.note)
                   .integer(5, row.since)
                   .run();
    if (!put) return fail(put.error());
    return true;
  });
}

Result<std::vector<WaitingRow>> AccountStore::waiting(Id account) {
  auto q = query("SELECT device_id, name, note, since FROM waiting WHERE account_id = ?1 ORDER BY since, device_id");
  q.integer(1, account);
  std::vector<WaitingRow> out;
  for (;;) {
    auto row = q.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    out.push_back({q.column_text(0), q.column_text(1), q.column_text(2), q.column_int(3)});
  }
  return out;
}

// The row's content doesn't matter: step() is true if a row exists and false if not, which is
// already the answer, and a failure passes through as it is.
Result<bool> AccountStore::is_waiting(Id account, std::string_view device_id) {
  auto q = query("SELECT 1 FROM waiting WHERE account_id = ?1 AND device_id = ?2");
  return q.integer(1, account).text(2, device_id).step();
}

// False means the device wasn't on this desk's list, for example because it had moved to another
// desk through put_waiting().
Result<bool> AccountStore::delete_waiting(Id account, std::string_view device_id) {
  auto q = query("DELETE FROM waiting WHERE account_id = ?1 AND device_id = ?2");
  auto done = q.integer(1, account).text(2, device_id).run();
  if (!done) return fail(done.error());
  return q.changes() > 0;
}

Result<> AccountStore::delete_waiting_everywhere(std::string_view device_id) {
  return query("DELETE FROM waiting WHERE device_id = ?1").text(1, device_id).run();
}

Result<std::string> AccountStore::device_name(std::string_view device_id) {
  // The devices table belongs to the registration store; it may not exist yet in a new file.
  auto q = query("SELECT name FROM devices WHERE device_id = ?1");
  auto row = q.text(1, device_id).step();
  // A failed query gives the same empty name as an unknown device, so a missing table doesn't stop
  // the caller. It also means that callers can't tell a database error from a device without a
  // name.
  if (!row) return std::string();
  return *row ? q.column_text(0) : std::string();
}

}  // namespace kestro::server::account
