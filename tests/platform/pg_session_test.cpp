// The PostgreSQL session: values both ways, error numbers, transactions,
// key locks and the session's health as the pool sees it.
#include "platform/db/pg_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/db/session.h"
#include "platform/pg_scratch.h"
#include "runtime/error.h"

namespace tsa::db {
namespace {

using test::PgScratch;

class PgSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TSA_REQUIRE_PG_BACKEND();
    scratch_ = std::make_unique<PgScratch>();
    session_ = scratch_->Open();
  }
  void TearDown() override {
    session_.reset();
    scratch_.reset();
  }

  int32_t ErrorNumberOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const Error& e) {
      lastError_ = e.description();
      return e.number();
    }
    lastError_.clear();
    return 0;
  }

  // Ends the session's server process, as a restart or an operator would.
  void EndServerSide() {
    int64_t pid = session_->Query("SELECT pg_backend_pid()").rows[0][0].ToInt64();
    scratch_->Admin().Query("SELECT pg_terminate_backend($1::int4)", {pid});
    for (;;) {
      auto n = scratch_->Admin().Query("SELECT COUNT(*) FROM pg_stat_activity WHERE pid = $1::int4", {pid});
      if (n.rows[0][0] == Value(int64_t{0})) break;
      std::this_thread::yield();
    }
  }

  std::unique_ptr<PgScratch> scratch_;
  std::unique_ptr<PgSession> session_;
  std::string lastError_;
};

TEST_F(PgSessionTest, MapsResultValuesByColumnType) {
  auto rows = session_->Query(
      "SELECT 7::int2 AS a, 70000::int4 AS b, 9007199254740993::int8 AS c, 1.5::float4 AS d, 0.1::float8 AS e,"
      " 12.25::numeric AS f, true AS g, false AS h, TIMESTAMP '2024-02-29 13:45:07.250' AS i,"
      " TIMESTAMP '2024-03-01 00:00:00' AS j, 'x''y\\z' AS k, NULL::int4 AS l, DATE '2024-01-02' AS m");
  ASSERT_EQ(rows.rows.size(), 1u);
  const auto& r = rows.rows[0];
  EXPECT_EQ(rows.columns[0], "a");
  EXPECT_EQ(r[0], Value(int64_t{7}));
  EXPECT_EQ(r[1], Value(int64_t{70000}));
  EXPECT_EQ(r[2], Value(int64_t{9007199254740993}));
  EXPECT_EQ(r[3], Value(1.5));
  EXPECT_EQ(r[4], Value(0.1));
  EXPECT_EQ(r[5], Value(12.25));
  EXPECT_EQ(r[6], Value(int64_t{1}));
  EXPECT_EQ(r[7], Value(int64_t{0}));
  EXPECT_EQ(r[8], Value("2024-02-29 13:45:07"));
  EXPECT_EQ(r[9], Value("2024-03-01 00:00:00"));
  // standard_conforming_strings: the backslash is an ordinary character.
  EXPECT_EQ(r[10], Value("x'y\\z"));
  EXPECT_TRUE(r[11].IsNull());
  EXPECT_EQ(r[12], Value("2024-01-02"));
}

TEST_F(PgSessionTest, BindsParametersOfEveryKind) {
  session_->Execute("CREATE TABLE T (I INTEGER, B BIGINT, R DOUBLE PRECISION, S TEXT, D TIMESTAMP)");
  const std::string text = "O'Neil \\ \"quoted\" ; -- \xC3\xA9\xE2\x82\xAC";
  EXPECT_EQ(session_->Execute("INSERT INTO T VALUES ($1, $2, $3, $4, $5)",
                              {int64_t{42}, int64_t{-9223372036854775807LL}, 0.1 + 0.2, text, "2023-12-31 23:59:59"}),
            1);
  EXPECT_EQ(
      session_->Execute("INSERT INTO T VALUES ($1, $2, $3, $4, $5)", {Value(), Value(), Value(), Value(), Value()}), 1);
  // A text bound to an integer takes the column's type; an integer in an
  // expression keeps its own.
  auto rows = session_->Query("SELECT I + $1 AS N, B, R, S, D FROM T WHERE I = $2", {int64_t{1}, "42"});
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0][0], Value(int64_t{43}));
  EXPECT_EQ(rows.rows[0][1], Value(int64_t{-9223372036854775807LL}));
  EXPECT_EQ(rows.rows[0][2], Value(0.1 + 0.2));  // exact round trip
  EXPECT_EQ(rows.rows[0][3], Value(text));
  EXPECT_EQ(rows.rows[0][4], Value("2023-12-31 23:59:59"));
  EXPECT_EQ(session_->Query("SELECT COUNT(*) AS N FROM T WHERE I IS NULL AND S IS NULL").rows[0][0], Value(int64_t{1}));

  // Untyped texts in a select list, as INSERT ... SELECT ... WHERE NOT EXISTS uses them.
  session_->Execute("CREATE TABLE P (NAME TEXT PRIMARY KEY, VAL TEXT)");
  const std::string preset =
      "INSERT INTO P (NAME, VAL) SELECT $1, $2 WHERE NOT EXISTS (SELECT 1 FROM P WHERE NAME = $3)";
  EXPECT_EQ(session_->Execute(preset, {"a", "1", "a"}), 1);
  EXPECT_EQ(session_->Execute(preset, {"a", "2", "a"}), 0);

  // Rows changed are counted for UPDATE and DELETE.
  EXPECT_EQ(session_->Execute("UPDATE T SET S = $1", {"z"}), 2);
  EXPECT_EQ(session_->Execute("DELETE FROM T"), 2);

  // A NUL would cut a text parameter short: refused before it is sent.
  EXPECT_EQ(ErrorNumberOf([&] { session_->Execute("INSERT INTO T (S) VALUES ($1)", {std::string("a\0b", 3)}); }),
            err::InvalidProcedureCall);
  EXPECT_EQ(session_->Query("SELECT COUNT(*) AS N FROM T").rows[0][0], Value(int64_t{0}));
}

TEST_F(PgSessionTest, ReportsFailuresWithTheirNumbers) {
  session_->Execute("CREATE TABLE U (ID INTEGER PRIMARY KEY, NAME TEXT NOT NULL)");
  session_->Execute("INSERT INTO U VALUES (1, 'a')");
  EXPECT_EQ(ErrorNumberOf([&] { session_->Execute("INSERT INTO U VALUES (1, 'b')"); }), err::DbConstraintViolation);
  EXPECT_NE(lastError_.find("duplicate key"), std::string::npos) << lastError_;
  EXPECT_NE(lastError_.find("in statement: INSERT INTO U"), std::string::npos) << lastError_;
  EXPECT_EQ(ErrorNumberOf([&] { session_->Execute("INSERT INTO U VALUES (2, NULL)"); }), err::DbConstraintViolation);

  EXPECT_EQ(ErrorNumberOf([&] { session_->Query("SELEC 1"); }), err::DbStatementFailed);
  EXPECT_EQ(ErrorNumberOf([&] { session_->Query("SELECT * FROM NO_SUCH_TABLE"); }), err::DbStatementFailed);
  EXPECT_NE(lastError_.find("no_such_table"), std::string::npos) << lastError_;
  // One statement per call: a second one is refused, not run.
  EXPECT_EQ(ErrorNumberOf([&] { session_->Execute("DELETE FROM U; DROP TABLE U"); }), err::DbStatementFailed);
  EXPECT_EQ(session_->Query("SELECT COUNT(*) AS N FROM U").rows[0][0], Value(int64_t{1}));

  // A long statement is named by its start only.
  std::string longSql = "SELECT * FROM NO_SUCH_TABLE WHERE X = '" + std::string(500, 'y') + "'";
  ErrorNumberOf([&] { session_->Query(longSql); });
  EXPECT_LT(lastError_.size(), 400u);

  // COPY is not offered; the session is closed rather than left mid-copy.
  EXPECT_EQ(ErrorNumberOf([&] { session_->Query("COPY U TO STDOUT"); }), err::DbStatementFailed);
  EXPECT_FALSE(session_->Healthy());
  EXPECT_EQ(ErrorNumberOf([&] { session_->Query("SELECT 1"); }), err::DbConnectionFailed);

  // An unreachable server: the connection number, and no password echoed.
  EXPECT_EQ(ErrorNumberOf([] { PgSession s("postgresql://someone:s3cr3tpw@127.0.0.1:1/none?connect_timeout=2"); }),
            err::DbConnectionFailed);
  EXPECT_EQ(lastError_.find("s3cr3tpw"), std::string::npos) << lastError_;
  EXPECT_EQ(ErrorNumberOf([] { OpenSession("postgres://127.0.0.1:1/none?connect_timeout=2"); }),
            err::DbConnectionFailed);
}

TEST_F(PgSessionTest, AFailedStatementFailsTheWholeTransaction) {
  session_->Execute("CREATE TABLE U (ID INTEGER PRIMARY KEY)");
  session_->Begin();
  EXPECT_TRUE(session_->InTransaction());
  EXPECT_FALSE(session_->Healthy());  // a session with an open transaction is not handed out
  session_->Execute("INSERT INTO U VALUES (1)");
  EXPECT_EQ(ErrorNumberOf([&] { session_->Execute("INSERT INTO U VALUES (1)"); }), err::DbConstraintViolation);
  // Later statements fail and name the first failure.
  EXPECT_EQ(ErrorNumberOf([&] { session_->Execute("INSERT INTO U VALUES (2)"); }), err::DbStatementFailed);
  EXPECT_NE(lastError_.find("duplicate key"), std::string::npos) << lastError_;
  // Committing it is a failure, not a silent rollback; nothing was written.
  EXPECT_EQ(ErrorNumberOf([&] { session_->Commit(); }), err::DbStatementFailed);
  EXPECT_NE(lastError_.find("rolled back"), std::string::npos) << lastError_;
  EXPECT_FALSE(session_->InTransaction());
  EXPECT_TRUE(session_->Healthy());
  EXPECT_EQ(session_->Query("SELECT COUNT(*) AS N FROM U").rows[0][0], Value(int64_t{0}));

  // The session serves the next transaction normally.
  session_->Begin();
  session_->Execute("INSERT INTO U VALUES (3)");
  session_->Commit();
  EXPECT_EQ(session_->Query("SELECT COUNT(*) AS N FROM U").rows[0][0], Value(int64_t{1}));

  // Rollback of a clean transaction, and outside one, are harmless.
  session_->Begin();
  session_->Execute("INSERT INTO U VALUES (4)");
  session_->Rollback();
  session_->Rollback();
  EXPECT_EQ(session_->Query("SELECT COUNT(*) AS N FROM U").rows[0][0], Value(int64_t{1}));
  EXPECT_EQ(ErrorNumberOf([&] { session_->Commit(); }), err::DbStatementFailed);
}

// BEGIN goes to the server with the transaction's first statement.
TEST_F(PgSessionTest, BeginTravelsWithTheFirstStatement) {
  session_->Execute("CREATE TABLE U (ID INTEGER PRIMARY KEY)");
  // The first statement runs inside the transaction BEGIN asked for.
  session_->BeginRead();
  EXPECT_EQ(session_->Query("SELECT current_setting('transaction_isolation')").rows[0][0], Value("repeatable read"));
  EXPECT_EQ(ErrorNumberOf([&] { session_->Execute("INSERT INTO U VALUES (9)"); }), err::DbStatementFailed);
  session_->Rollback();

  // A failing first statement fails the transaction as any other would.
  session_->Begin();
  EXPECT_EQ(ErrorNumberOf([&] { session_->Query("SELECT * FROM NO_SUCH_TABLE"); }), err::DbStatementFailed);
  EXPECT_NE(lastError_.find("no_such_table"), std::string::npos) << lastError_;
  EXPECT_EQ(ErrorNumberOf([&] { session_->Execute("INSERT INTO U VALUES (1)"); }), err::DbStatementFailed);
  EXPECT_EQ(ErrorNumberOf([&] { session_->Commit(); }), err::DbStatementFailed);
  EXPECT_TRUE(session_->Healthy());

  // A transaction without statements is open until it ends, then gone.
  session_->Begin();
  EXPECT_TRUE(session_->InTransaction());
  EXPECT_FALSE(session_->Healthy());
  EXPECT_EQ(ErrorNumberOf([&] { session_->Begin(); }), err::DbStatementFailed);
  session_->Commit();
  EXPECT_FALSE(session_->InTransaction());
  session_->Begin();
  session_->Rollback();
  EXPECT_TRUE(session_->Healthy());
  session_->Begin();
  session_->Execute("INSERT INTO U VALUES (2)");
  session_->Commit();
  EXPECT_EQ(session_->Query("SELECT COUNT(*) FROM U").rows[0][0], Value(int64_t{1}));

  // A reader's COMMIT is answered later; meanwhile its snapshot is gone and
  // the session serves the next transaction.
  auto other = scratch_->Open();
  for (int round = 0; round < 2; ++round) {
    session_->BeginRead();
    const Value before = session_->Query("SELECT COUNT(*) FROM U").rows[0][0];
    other->Execute("INSERT INTO U VALUES (" + std::to_string(10 + round) + ")");
    EXPECT_EQ(session_->Query("SELECT COUNT(*) FROM U").rows[0][0], before);
    session_->Commit();
    EXPECT_FALSE(session_->InTransaction());
    if (round == 0) {
      EXPECT_TRUE(session_->Healthy());
    }
    session_->BeginRead();
    EXPECT_EQ(session_->Query("SELECT COUNT(*) FROM U").rows[0][0], Value(before.ToInt64() + 1));
    session_->Commit();
  }
  session_->Begin();
  session_->Execute("DELETE FROM U WHERE ID >= 10");
  session_->Commit();

  // A server gone before the first statement: the connection's number,
  // and a session the pool drops.
  EndServerSide();
  session_->Begin();
  EXPECT_EQ(ErrorNumberOf([&] { session_->Execute("INSERT INTO U VALUES (3)"); }), err::DbConnectionFailed);
  session_->Rollback();
  EXPECT_FALSE(session_->Healthy());
}

TEST_F(PgSessionTest, KeyLocksSerialiseTransactionsUntilCommit) {
  EXPECT_EQ(ErrorNumberOf([&] { session_->LockKey(1, 5); }), err::InvalidProcedureCall);

  session_->Execute("CREATE TABLE LOG (SEQ INTEGER GENERATED ALWAYS AS IDENTITY, WHO TEXT)");
  auto other = scratch_->Open();
  int64_t otherPid = other->Query("SELECT pg_backend_pid()").rows[0][0].ToInt64();
  session_->Begin();
  session_->LockKey(1, 5);
  session_->Execute("INSERT INTO LOG (WHO) VALUES ('first')");

  std::string seenByOther;
  std::thread waiter([&] {
    other->Begin();
    other->LockKey(1, 5);  // waits for the first transaction to end
    auto rows = other->Query("SELECT WHO FROM LOG ORDER BY SEQ");
    for (const auto& r : rows.rows) seenByOther += r[0].ToText() + ";";
    other->Execute("INSERT INTO LOG (WHO) VALUES ('second')");
    other->Commit();
  });
  // Wait until the other transaction is blocked on the key, then commit.
  for (;;) {
    auto n = scratch_->Admin().Query(
        "SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND pid = $1::int4", {otherPid});
    if (n.rows[0][0] == Value(int64_t{1})) break;
    std::this_thread::yield();
  }
  // A different key is not held up, nor the same key in another schema
  // (a wait would end in an error here, not hang).
  auto third = scratch_->Open();
  third->Execute("SET lock_timeout = '10s'");
  third->Begin();
  third->LockKey(1, 6);
  third->LockKey(2, 5);
  third->Commit();
  PgScratch elsewhere;
  auto fourth = elsewhere.Open();
  fourth->Execute("SET lock_timeout = '10s'");
  fourth->Begin();
  fourth->LockKey(1, 5);
  fourth->Commit();

  session_->Commit();
  waiter.join();
  // The waiter ran after the commit: it saw the first row.
  EXPECT_EQ(seenByOther, "first;");
  EXPECT_EQ(session_->Query("SELECT COUNT(*) FROM LOG").rows[0][0], Value(int64_t{2}));
}

TEST_F(PgSessionTest, HealthFollowsTheServerConnection) {
  EXPECT_TRUE(session_->Healthy());
  EndServerSide();
  EXPECT_FALSE(session_->Healthy());
  EXPECT_EQ(ErrorNumberOf([&] { session_->Query("SELECT 1"); }), err::DbConnectionFailed);
  EXPECT_FALSE(session_->InTransaction());
}

TEST_F(PgSessionTest, SessionSettingsAndUriOptions) {
  auto rows = session_->Query(
      "SELECT current_setting('standard_conforming_strings') AS scs, current_setting('client_encoding') AS enc,"
      " current_setting('transaction_isolation') AS iso, current_schema() AS sch");
  EXPECT_EQ(rows.rows[0][0], Value("on"));
  EXPECT_EQ(rows.rows[0][1], Value("UTF8"));
  EXPECT_EQ(rows.rows[0][2], Value("read committed"));
  EXPECT_EQ(rows.rows[0][3], Value(scratch_->Schema()));  // from the URI's options
  session_->Begin();
  EXPECT_EQ(session_->Query("SELECT current_setting('transaction_isolation')").rows[0][0], Value("read committed"));
  session_->Rollback();
  EXPECT_EQ(&session_->dialect(), &kPostgreSQL);
  EXPECT_EQ(&DialectFor("postgres://x/y"), &kPostgreSQL);
}

}  // namespace
}  // namespace tsa::db
