/*
 * Exercises the SQLite wrapper on real database files: error text, preparation, column checks,
 * unsigned binding, the statement cache and the refusal of single-thread mode. Each test declares
 * its temporary folder before its connection, so the connection is destroyed first. Cache checks
 * count statements through the raw handle, so they see what SQLite still holds, whether idle in
 * the cache or lent out. The last test reconfigures the whole library and needs every connection
 * of the process closed by then.
 */
#include "tracking/queue/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace oak::tracking {
namespace {

SqliteConnection open_file(const testing::TempDir& dir) {
  auto connection = SqliteConnection::open(dir / "test.db");
  // The streamed text is evaluated only when the check fails, which is the only case in which
  // error() may be called.
  EXPECT_TRUE(connection.has_value()) << connection.error().text();
  return std::move(*connection);
}

// Walks SQLite's own list of the connection's statements: null asks for the first, a statement for
// the one after it. A finalized statement drops off the list, so evictions lower the count.
int statement_count(const SqliteConnection& connection) {
  int count = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(connection.handle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(connection.handle(), s)) {
    ++count;
  }
  return count;
}

TEST(Sqlite, ErrorsKeepSqliteTextWithCallAndCode) {
  testing::TempDir dir;
  SqliteConnection connection = open_file(dir);

  // The first CREATE takes effect before the second fails, which shows that exec runs the
  // statements in order.
  auto failed = connection.exec("CREATE TABLE t (x); CREATE TABLE t (x);");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "sqlite3_exec: table t already exists (code 1)");

  // Extended result codes are on: a constraint failure names its kind.
  ASSERT_TRUE(connection.exec("CREATE TABLE u (x UNIQUE); INSERT INTO u VALUES (1);"));
  // A prepared statement makes the failure come out of sqlite3_step through run(), not out of
  // sqlite3_exec.
  auto insert = connection.prepare_cached("INSERT INTO u VALUES (?1)");
  ASSERT_TRUE(insert.has_value());
  ASSERT_TRUE((*insert)->bind_int64(1, 1));
  auto duplicate = (*insert)->run();
  ASSERT_FALSE(duplicate.has_value());
  // The extended code is the primary SQLITE_CONSTRAINT, 19, plus 8 << 8: 19 + 2048 = 2067. Without
  // extended codes this would be 19.
  EXPECT_EQ(duplicate.error().code, SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_EQ(duplicate.error().text(), "sqlite3_step: UNIQUE constraint failed: u.x (code 2067)");

  // SQLite creates a missing file but not missing folders, so this open fails even with the create
  // flag.
  auto missing = SqliteConnection::open(dir / "no/such/folder/x.db");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "sqlite3_open_v2: unable to open database file (code 14)");
}

TEST(Sqlite, PrepareTakesExactlyOneStatement) {
  testing::TempDir dir;
  SqliteConnection connection = open_file(dir);
  EXPECT_TRUE(connection.prepare_cached("SELECT 1; -- trailing comment\n"));
  // SQLite itself reports no error for these: it compiles the first statement and leaves the rest,
  // or gives a null statement for text without SQL. The refusal is the wrapper's own check, hence
  // SQLITE_MISUSE.
  for (const char* sql : {"SELECT 1; SELECT 2", "", "  -- only a comment"}) {
    SCOPED_TRACE(sql);
    auto statement = connection.prepare_cached(sql);
    ASSERT_FALSE(statement.has_value());
    EXPECT_EQ(statement.error().code, SQLITE_MISUSE);
  }
  // Only the statement that prepared stays, in the cache; nothing is left of the refused ones.
  EXPECT_EQ(statement_count(connection), 1);
}

TEST(Sqlite, ColumnsAreTypeChecked) {
  testing::TempDir dir;
  SqliteConnection connection = open_file(dir);
  struct Case {
    const char* value;
    std::optional<std::int64_t> as_int64;
    std::optional<std::string> as_text;
  };
  // At most one reader accepts each value, since SQLite's implicit conversions are not wanted: 42
  // read as text is an error, not "42". The last expected string gives its length, 3, because a
  // plain literal would end at the embedded NUL.
  const Case cases[] = {
      {"42", 42, std::nullopt},
      {"-7", -7, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"'héllo'", std::nullopt, "héllo"},
      {"''", std::nullopt, ""},
      {"X'68656C6C6F'", std::nullopt, std::nullopt},  // a BLOB, even of valid UTF-8
      {"NULL", std::nullopt, std::nullopt},
      {"CAST(X'FF61' AS TEXT)", std::nullopt, std::nullopt},  // TEXT that is not UTF-8
      {"CAST(X'610062' AS TEXT)", std::nullopt, std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto statement = connection.prepare_cached(std::string("SELECT ") + c.value);
    ASSERT_TRUE(statement.has_value()) << statement.error().text();
    // Comparing with true demands both success and a row; testing the expected alone would also
    // pass for a finished statement.
    ASSERT_EQ((*statement)->step(), true);
    const auto as_int64 = (*statement)->column_int64(0);
    const auto as_text = (*statement)->column_text(0);
    if (c.as_int64) {
      EXPECT_EQ(as_int64, *c.as_int64);
    } else {
      ASSERT_FALSE(as_int64.has_value());
      EXPECT_EQ(as_int64.error().code, SQLITE_MISMATCH);
    }
    if (c.as_text) {
      EXPECT_EQ(as_text, *c.as_text);
    } else {
      ASSERT_FALSE(as_text.has_value());
      EXPECT_EQ(as_text.error().code, SQLITE_MISMATCH);
    }
  }
  auto blob = connection.prepare_cached("SELECT X'00'");
  ASSERT_TRUE(blob && *(*blob)->step());
  EXPECT_EQ((*blob)->column_text(0).error().text(),
            "sqlite3_column_text: column 0 holds BLOB, not TEXT (code 20)");
}

TEST(Sqlite, LargeUnsignedValuesAreNotBound) {
  testing::TempDir dir;
  SqliteConnection connection = open_file(dir);
  auto statement = connection.prepare_cached("SELECT ?1");
  ASSERT_TRUE(statement.has_value());
  // This is 2^63 - 1, the largest value a signed 64-bit integer holds. The value tried below is
  // one more and would turn negative if it were simply cast.
  ASSERT_TRUE((*statement)->bind_uint64(1, 9223372036854775807u));
  ASSERT_EQ((*statement)->step(), true);
  EXPECT_EQ((*statement)->column_int64(0), 9223372036854775807);
  (*statement)->reset();
  auto too_large = (*statement)->bind_uint64(1, 9223372036854775808u);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().code, SQLITE_MISMATCH);
}

TEST(Sqlite, CachedStatementsAreReusedAndComeBackReset) {
  testing::TempDir dir;
  SqliteConnection connection = open_file(dir);
  ASSERT_TRUE(connection.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3);"));
  const std::string select = "SELECT x FROM t WHERE x >= ?1 ORDER BY x";

  // The handle is dropped at the end of each round. Had it come back in the middle of its rows or
  // with ?1 still 2, the first step of the next round would return a row instead of false.
  for (int round = 0; round < 3; ++round) {
    auto statement = connection.prepare_cached(select);
    ASSERT_TRUE(statement.has_value());
    // A fresh or returned statement has no parameters bound: NULL matches no row.
    EXPECT_EQ((*statement)->step(), false);
    (*statement)->reset();
    // The reset above is needed: SQLite refuses to bind to a statement that has been stepped and
    // not reset since.
    ASSERT_TRUE((*statement)->bind_int64(1, 2));
    // Only the first of two rows is read before the handle goes back.
    ASSERT_EQ((*statement)->step(), true);
    EXPECT_EQ((*statement)->column_int64(0), 2);
  }
  EXPECT_EQ(statement_count(connection), 1);

  {
    // The same text twice at once gets two statements; one of them is kept.
    auto first = connection.prepare_cached(select);
    auto second = connection.prepare_cached(select);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(statement_count(connection), 2);
  }
  EXPECT_EQ(statement_count(connection), 1);

  // A statement left in the middle of its rows was reset: the table can be written at once.
  ASSERT_TRUE(connection.exec("DROP TABLE t"));

  // Each handle is a temporary that returns to the cache at the end of its line. With room for 16,
  // "SELECT 24" to "SELECT 39" remain and everything older is evicted.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(connection.prepare_cached("SELECT " + std::to_string(i)));
  }
  EXPECT_EQ(statement_count(connection),
            static_cast<int>(SqliteConnection::STATEMENT_CACHE_CAPACITY));

  // Moving the connection keeps its cache and the handles lent out from it.
  std::optional<SqliteConnection> moved;
  {
    // This text is still cached, so borrowing it prepares nothing new and the final count stays at
    // the capacity.
    auto lent = connection.prepare_cached("SELECT 39");
    ASSERT_TRUE(lent.has_value());
    // The handle is stepped and dropped after the move, so it must still reach the cache that
    // `moved` now owns.
    moved.emplace(std::move(connection));
    ASSERT_EQ((*lent)->step(), true);
    EXPECT_EQ((*lent)->column_int64(0), 39);
  }
  EXPECT_EQ(statement_count(*moved), static_cast<int>(SqliteConnection::STATEMENT_CACHE_CAPACITY));
}

// Puts the library into single-thread mode for one scope, then back into serialized mode. Only
// possible while no connection is open.
class ScopedSingleThreadMode {
 public:
  // sqlite3_config is accepted only while the library is shut down, hence the shutdown before it
  // and the initialization after. The result is kept so that the test can check it.
  ScopedSingleThreadMode() {
    sqlite3_shutdown();
    configured_ = sqlite3_config(SQLITE_CONFIG_SINGLETHREAD) == SQLITE_OK;
    sqlite3_initialize();
  }
  ~ScopedSingleThreadMode() {
    sqlite3_shutdown();
    sqlite3_config(SQLITE_CONFIG_SERIALIZED);
    sqlite3_initialize();
  }
  bool configured() const { return configured_; }

 private:
  bool configured_ = false;
};

TEST(Sqlite, OpenRefusesSingleThreadMode) {
  testing::TempDir dir;
  {
    ScopedSingleThreadMode mode;
    ASSERT_TRUE(mode.configured());
    auto connection = SqliteConnection::open(dir / "test.db");
    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error().code, SQLITE_MISUSE);
  }
  // The mode object has been destroyed by now, so the same path opens in serialized mode.
  EXPECT_TRUE(SqliteConnection::open(dir / "test.db").has_value());
}

}  // namespace
}  // namespace oak::tracking
