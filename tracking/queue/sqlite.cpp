/*
 * Wraps the SQLite C interface in move-only owners that return errors as values. A connection
 * takes a statement from its cache or prepares one; the caller binds, steps and reads columns, and
 * the handle's destructor resets the statement and gives it back. A statement in use is out of the
 * cache, so two handles never share one. Handles keep a plain pointer to the cache and must be
 * destroyed before their connection is closed.
 */
#include "tracking/queue/sqlite.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <list>
#include <optional>
#include <utility>

#include "base/utf8.h"

namespace oak::tracking {

// The statements kept by one connection, most recently used first.
class StatementCache {
 public:
  // Moves the statement out, so a second request for the same text while the first is in use finds
  // nothing and prepares its own.
  std::optional<SqliteStatement> take(std::string_view sql) {
    const auto found = std::ranges::find(entries_, sql, &Entry::sql);
    if (found == entries_.end()) return std::nullopt;
    SqliteStatement statement = std::move(found->statement);
    entries_.erase(found);
    return statement;
  }

  void give_back(std::string sql, SqliteStatement statement) {
    // Two handles for the same text were out at once: keep one of them.
    if (std::ranges::find(entries_, sql, &Entry::sql) != entries_.end()) return;
    entries_.push_front(Entry{std::move(sql), std::move(statement)});
    // The entry given back longest ago is dropped, and its destructor finalizes the statement.
    if (entries_.size() > SqliteConnection::STATEMENT_CACHE_CAPACITY) entries_.pop_back();
  }

  void clear() { entries_.clear(); }

 private:
  struct Entry {
    std::string sql;
    SqliteStatement statement;
  };
  std::list<Entry> entries_;
};

namespace {

// Also serves faults found here and not by SQLite, with a fitting SQLite code, so that callers
// handle a single error type.
SqliteError own_error(std::string_view call, int code, std::string message) {
  return SqliteError{std::string(call), code, std::move(message)};
}

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

// Whether connections may be used from a thread other than the one that set up the library.
// sqlite3_threadsafe() only tells how the library was built; a library started in single-thread
// mode is recognised by a connection that asked for its own mutex and got none.
std::expected<void, SqliteError> check_thread_mode() {
  const auto refused = [] {
    return own_error("sqlite3_open_v2", SQLITE_MISUSE,
                     "the SQLite library runs in single-thread mode");
  };
  // Zero means that the library was built without its mutex code, which no open flag can bring
  // back.
  if (sqlite3_threadsafe() == 0) return std::unexpected(refused());
  sqlite3* probe = nullptr;
  const int code =
      sqlite3_open_v2(":memory:", &probe,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (code != SQLITE_OK) {
    // Built before the close, because the message text belongs to the connection.
    SqliteError error = sqlite_error(probe, "sqlite3_open_v2", code);
    sqlite3_close(probe);
    return std::unexpected(std::move(error));
  }
  const bool has_mutex = sqlite3_db_mutex(probe) != nullptr;
  sqlite3_close(probe);
  if (!has_mutex) return std::unexpected(refused());
  return {};
}

}  // namespace

std::string SqliteError::text() const {
  return fmt::format("{}: {} (code {})", call, message, code);
}

// sqlite3_errmsg describes the latest call on the connection, so this has to run right after the
// failure. Without a connection only the general text for the code is available.
SqliteError sqlite_error(sqlite3* db, std::string_view call, int code) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return own_error(call, code, message != nullptr ? message : "unknown error");
}

// The source is left with null pointers, and finalizing a null statement does nothing, so its
// destructor has no effect.
SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      statement_(std::exchange(other.statement_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is released first; overwriting the pointer would leak it and keep
    // its connection from closing.
    sqlite3_finalize(statement_);
    db_ = std::exchange(other.db_, nullptr);
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(statement_); }

// Parameter indexes start at 1, while column indexes start at 0.
std::expected<void, SqliteError> SqliteStatement::bind_int64(int index, std::int64_t value) {
  const int code = sqlite3_bind_int64(statement_, index, value);
  if (code != SQLITE_OK) return std::unexpected(sqlite_error(db_, "sqlite3_bind_int64", code));
  return {};
}

std::expected<void, SqliteError> SqliteStatement::bind_uint64(int index, std::uint64_t value) {
  // SQLite integers are signed: 9223372036854775807 still passes, but one more would turn negative
  // in the cast below and is refused.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(
        own_error("sqlite3_bind_int64", SQLITE_MISMATCH,
                  fmt::format("{} does not fit a signed 64-bit integer", value)));
  }
  return bind_int64(index, static_cast<std::int64_t>(value));
}

std::expected<void, SqliteError> SqliteStatement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so `value` need not live until
  // the statement is stepped. The explicit length means that no terminating zero is needed.
  const int code = sqlite3_bind_text64(statement_, index, value.data(), value.size(),
                                       SQLITE_TRANSIENT, SQLITE_UTF8);
  if (code != SQLITE_OK) return std::unexpected(sqlite_error(db_, "sqlite3_bind_text64", code));
  return {};
}

// True means that a row is ready for the column calls, false that the statement has finished.
std::expected<bool, SqliteError> SqliteStatement::step() {
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return std::unexpected(sqlite_error(db_, "sqlite3_step", code));
}

// Steps to the end and discards rows on the way, so a statement that returns some also runs to
// completion.
std::expected<void, SqliteError> SqliteStatement::run() {
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

std::expected<std::int64_t, SqliteError> SqliteStatement::column_int64(int index) const {
  const int type = sqlite3_column_type(statement_, index);
  // Checked first because SQLite would otherwise convert without an error: the text 'abc' would be
  // read as 0.
  if (type != SQLITE_INTEGER) {
    return std::unexpected(
        own_error("sqlite3_column_int64", SQLITE_MISMATCH,
                  fmt::format("column {} holds {}, not INTEGER", index, storage_class_name(type))));
  }
  return sqlite3_column_int64(statement_, index);
}

std::expected<std::string, SqliteError> SqliteStatement::column_text(int index) const {
  const int type = sqlite3_column_type(statement_, index);
  if (type != SQLITE_TEXT) {
    return std::unexpected(
        own_error("sqlite3_column_text", SQLITE_MISMATCH,
                  fmt::format("column {} holds {}, not TEXT", index, storage_class_name(type))));
  }
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
  if (bytes == nullptr) {
    // A TEXT value comes back as a null pointer only when SQLite could not allocate it.
    return std::unexpected(sqlite_error(db_, "sqlite3_column_text", sqlite3_errcode(db_)));
  }
  // The length is asked for after the text, so it counts the UTF-8 form and keeps embedded zero
  // bytes. The copy is needed because SQLite's pointer ends with the next step or reset.
  std::string text(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, index)));
  // SQLite stores text without checking its encoding, so it is checked here before callers rely on
  // it.
  if (const auto fault = find_utf8_fault(text)) {
    return std::unexpected(own_error(
        "sqlite3_column_text", SQLITE_MISMATCH,
        fmt::format("column {} holds invalid UTF-8 at byte {}", index, fault->valid_up_to)));
  }
  return text;
}

void SqliteStatement::reset() {
  // The result repeats the error of the last step, which the caller has already seen.
  sqlite3_reset(statement_);
  // sqlite3_reset keeps the bound values. Without this, the next user of the cached statement
  // would inherit them.
  sqlite3_clear_bindings(statement_);
}

CachedStatement::CachedStatement(StatementCache* cache, std::string sql, SqliteStatement statement)
    : cache_(cache), sql_(std::move(sql)), statement_(std::move(statement)) {}

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)),
      sql_(std::move(other.sql_)),
      statement_(std::move(other.statement_)) {}

CachedStatement::~CachedStatement() {
  // A null cache marks a handle that was moved from and has nothing to return.
  if (cache_ == nullptr) return;
  // Done before the return, so that a statement resting in the cache has no execution open and no
  // old values bound.
  statement_.reset();
  cache_->give_back(std::move(sql_), std::move(statement_));
}

// With SQLITE_OPEN_NOMUTEX the library does not serialize calls, so a connection may be used by
// one thread at a time. SQLITE_OPEN_EXRESCODE gives the finer codes: a broken UNIQUE constraint is
// reported as 2067 and not as plain 19.
const int SqliteConnection::DEFAULT_OPEN_FLAGS = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                 SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                                                 SQLITE_OPEN_EXRESCODE;

SqliteConnection::SqliteConnection(sqlite3* db)
    : db_(db), cache_(std::make_unique<StatementCache>()) {}

std::expected<SqliteConnection, SqliteError> SqliteConnection::open(const std::string& path,
                                                                    int flags) {
  if (auto checked = check_thread_mode(); !checked) return std::unexpected(checked.error());
  sqlite3* db = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (code != SQLITE_OK) {
    SqliteError error = sqlite_error(db, "sqlite3_open_v2", code);
    // SQLite hands out a connection object even when opening fails; it still has to be closed.
    sqlite3_close(db);
    return std::unexpected(std::move(error));
  }
  return SqliteConnection(db);
}

// The cache lives on the heap, so its address survives the move and handles already given out
// still point to it. The source keeps two null pointers, which close() accepts.
SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

SqliteConnection::~SqliteConnection() { close(); }

void SqliteConnection::close() {
  // sqlite3_close refuses to close a connection that still has statements; the cache's go
  // first, and statements owned by callers must already be gone.
  if (cache_) cache_->clear();
  sqlite3_close(db_);
  // Makes a second close() do nothing, since SQLite ignores a null connection.
  db_ = nullptr;
}

// Runs each statement in the text in turn and stops at the first error. Earlier ones keep their
// effect unless the text or the caller opened a transaction.
std::expected<void, SqliteError> SqliteConnection::exec(const std::string& sql) {
  const int code = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return std::unexpected(sqlite_error(db_, "sqlite3_exec", code));
  return {};
}

std::expected<void, SqliteError> SqliteConnection::busy_timeout(int milliseconds) {
  const int code = sqlite3_busy_timeout(db_, milliseconds);
  if (code != SQLITE_OK) return std::unexpected(sqlite_error(db_, "sqlite3_busy_timeout", code));
  return {};
}

namespace {

std::expected<sqlite3_stmt*, SqliteError> prepare_one(sqlite3* db, std::string_view sql,
                                                      unsigned flags) {
  // The prepare call takes its length as an int, so a longer text would be cut or turn negative in
  // the cast.
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(own_error("sqlite3_prepare_v3", SQLITE_TOOBIG, "SQL text too long"));
  }
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  const char* end = sql.data() + sql.size();
  int code =
      sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &statement, &tail);
  if (code != SQLITE_OK) return std::unexpected(sqlite_error(db, "sqlite3_prepare_v3", code));
  // Empty text or a lone comment prepares successfully but gives no statement, which a later step
  // could not run.
  if (statement == nullptr) {
    return std::unexpected(
        own_error("sqlite3_prepare_v3", SQLITE_MISUSE, "no statement in the SQL text"));
  }
  // Whatever follows the first statement may only be white space and comments, which prepare
  // to nothing; a second statement would otherwise be silently ignored.
  if (tail != nullptr && tail < end) {
    sqlite3_stmt* second = nullptr;
    code = sqlite3_prepare_v3(db, tail, static_cast<int>(end - tail), 0, &second, nullptr);
    // A tail that does not compile counts as a second statement too. "SELECT 1; -- note" passes,
    // while "SELECT 1; SELECT 2" is refused.
    const bool more = code != SQLITE_OK || second != nullptr;
    sqlite3_finalize(second);
    if (more) {
      sqlite3_finalize(statement);
      return std::unexpected(own_error("sqlite3_prepare_v3", SQLITE_MISUSE,
                                       "more than one statement in the SQL text"));
    }
  }
  return statement;
}

}  // namespace

// The cache compares the text exactly, so two spellings that differ only in spacing are prepared
// and kept separately. A statement that fails to prepare never reaches the cache.
std::expected<CachedStatement, SqliteError> SqliteConnection::prepare_cached(std::string_view sql) {
  if (auto cached = cache_->take(sql)) {
    return CachedStatement(cache_.get(), std::string(sql), std::move(*cached));
  }
  // Cached statements live as long as the connection; SQLite keeps them out of its lookaside
  // memory, which is meant for short-lived ones.
  auto statement = prepare_one(db_, sql, SQLITE_PREPARE_PERSISTENT);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return CachedStatement(cache_.get(), std::string(sql), SqliteStatement(db_, *statement));
}

}  // namespace oak::tracking
