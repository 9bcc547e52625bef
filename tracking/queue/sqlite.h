// A small owner of SQLite's C API: one connection with its cache of prepared statements, and
// statements with positional parameters, rows and type-checked columns.
//
// A connection and everything prepared on it belong to one thread at a time: connections are
// opened without SQLite's own mutex, and the library refuses to open one when it runs in
// single-thread mode (see SqliteConnection::open).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace oak::tracking {

// An error of the SQLite layer: the call that failed, its (extended) result code and SQLite's
// own description, e.g. "database is locked". Checks of our own (a column of the wrong type, a
// value out of range) use the result code of the closest SQLite condition, SQLITE_MISMATCH or
// SQLITE_MISUSE.
struct SqliteError {
  std::string call;
  int code = 0;
  std::string message;

  // "<call>: <message> (code <code>)", e.g. "sqlite3_step: database is locked (code 5)".
  std::string text() const;
  bool operator==(const SqliteError&) const = default;
};

// The error of `call` that returned `code` on `db`: SQLite's message for the connection when it
// is open, otherwise the generic text of the code.
SqliteError sqlite_error(sqlite3* db, std::string_view call, int code);

// Sole owner of one prepared statement, finalized when destroyed. A statement must not outlive
// the connection that prepared it. Parameters and columns are numbered as in SQL: parameters
// from 1 (?1), columns from 0.
class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  std::expected<void, SqliteError> bind_int64(int index, std::int64_t value);
  // Binds `value` as an integer when it fits a signed 64-bit integer; a larger value is a
  // SQLITE_MISMATCH error of "sqlite3_bind_int64" and nothing is bound.
  std::expected<void, SqliteError> bind_uint64(int index, std::uint64_t value);
  // Binds a copy of `value` as TEXT.
  std::expected<void, SqliteError> bind_text(int index, std::string_view value);

  // Advances to the next row: true when a row is ready to be read, false when the statement has
  // finished. An error (busy, I/O, constraint) leaves the statement to be reset.
  std::expected<bool, SqliteError> step();
  // Steps until the statement has finished, ignoring any rows.
  std::expected<void, SqliteError> run();

  // The column of the current row as a 64-bit integer; any storage class but INTEGER is a
  // SQLITE_MISMATCH error.
  std::expected<std::int64_t, SqliteError> column_int64(int index) const;
  // The column of the current row as text; a storage class other than TEXT, or text that is not
  // valid UTF-8, is a SQLITE_MISMATCH error.
  std::expected<std::string, SqliteError> column_text(int index) const;

  // Makes the statement ready to run again and clears its parameters. Releases any read or write
  // lock that an unfinished statement holds.
  void reset();

 private:
  friend class SqliteConnection;
  SqliteStatement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}

  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

class StatementCache;

// A statement lent out by a connection's cache. Use it through -> or *; when the handle is
// dropped the statement is reset, its parameters are cleared, and it goes back to the cache.
// The handle must not outlive the connection.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  SqliteStatement* operator->() { return &statement_; }
  SqliteStatement& operator*() { return statement_; }

 private:
  friend class SqliteConnection;
  CachedStatement(StatementCache* cache, std::string sql, SqliteStatement statement);

  StatementCache* cache_;
  std::string sql_;
  SqliteStatement statement_;
};

// Sole owner of one SQLite connection. Every statement prepared through it, cached or not, is
// finalized before the connection closes; dropping the connection closes it and releases its
// file locks.
class SqliteConnection {
 public:
  // The flags used by `open` when none are given: read-write, create, URI file names, no
  // connection mutex, extended result codes.
  static const int DEFAULT_OPEN_FLAGS;
  // How many prepared statements the cache keeps; the least recently used one goes first.
  static constexpr std::size_t STATEMENT_CACHE_CAPACITY = 16;

  // Opens `path` with sqlite3_open_v2. Fails without opening anything when the library was built
  // or started in single-thread mode, since no connection could then be used from a thread other
  // than the one that created the library's state. With URI names allowed, a `path` that begins
  // with "file:" is read as a URI; callers that take paths from outside must not pass one.
  static std::expected<SqliteConnection, SqliteError> open(const std::string& path,
                                                           int flags = DEFAULT_OPEN_FLAGS);

  SqliteConnection(SqliteConnection&& other) noexcept;
  SqliteConnection& operator=(SqliteConnection&& other) noexcept;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection();

  // Runs every statement of `sql` in order with sqlite3_exec, ignoring their rows; stops at the
  // first that fails.
  std::expected<void, SqliteError> exec(const std::string& sql);
  // How long an operation waits for a lock held by another connection; 0 fails at once.
  std::expected<void, SqliteError> busy_timeout(int milliseconds);

  // The statement for `sql` from the cache, prepared on first use. While a handle is out, a
  // second request for the same text prepares another statement.
  std::expected<CachedStatement, SqliteError> prepare_cached(std::string_view sql);

  sqlite3* handle() const { return db_; }

 private:
  explicit SqliteConnection(sqlite3* db);
  void close();

  sqlite3* db_ = nullptr;
  // Held by pointer so that lent-out handles stay valid when the connection is moved.
  std::unique_ptr<StatementCache> cache_;
};

}  // namespace oak::tracking
