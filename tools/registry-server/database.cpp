/*
 * Wraps one SQLite connection and keeps its prepared statements for reuse. Run and Query fetch a
 * statement through Prepare, bind the arguments and pass it to Finish, which steps it to the end
 * and readies it for the next call. Transaction puts several such calls between BEGIN and COMMIT.
 */
#include "registry-server/database.hpp"

namespace hivekit::registryserver {

// The text is fetched before its length because that call may convert the value, and the byte
// count must describe the converted form. NULL reads as an empty string.
std::string Row::Text(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

int64_t Row::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

Result<std::unique_ptr<Database>> Database::Open(const std::filesystem::path& path) {
  std::unique_ptr<Database> db(new Database());
  // NOMUTEX turns off SQLite's own locking of the connection, so callers must not overlap. A
  // failed open usually still leaves a handle, which Failure reads and the destructor closes.
  if (sqlite3_open_v2(path.c_str(), &db->db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    return Fail(db->Failure("open " + path.string()));
  }
  // synchronous=NORMAL: in WAL mode a commit is written to the log before it
  // returns (a killed process loses nothing) and the log is synced at
  // checkpoints, so a power failure may lose the last commits but never leaves
  // the file inconsistent.
  HK_TRY(db->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=OFF;"));
  // A lock held by another connection is waited for up to 5 seconds before a statement fails as
  // busy.
  sqlite3_busy_timeout(db->db_, 5000);
  return db;
}

Database::~Database() {
  // Statements go first: sqlite3_close refuses to close a connection that still has some.
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

Error Database::Failure(std::string_view what) const {
  return Error("sqlite: " + std::string(what) + ": " +
               (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory"));
}

Status Database::Exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message != nullptr ? message : "failed";
    sqlite3_free(message);
    return Fail("sqlite: " + text);
  }
  return {};
}

Result<sqlite3_stmt*> Database::Prepare(const char* sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    return Fail(Failure("prepare"));
  }
  // Reached only on success, so a statement that failed to prepare is tried afresh next time.
  statements_[sql] = stmt;
  return stmt;
}

Status Database::Finish(sqlite3_stmt* stmt, const std::function<void(const Row&)>* each) {
  int rc = SQLITE_ROW;
  // `each` must not run this same statement again, since it would get the one being stepped here.
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (each != nullptr) (*each)(Row(stmt));
  }
  // Done after a failure too, so that the cached statement holds no lock and no old parameters
  // when it is next used.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (rc != SQLITE_DONE) return Fail(Failure(sqlite3_sql(stmt)));
  return {};
}

void Database::Bind(sqlite3_stmt* stmt, int i, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive this call.
  sqlite3_bind_text(stmt, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void Database::Bind(sqlite3_stmt* stmt, int i, int64_t value) {
  sqlite3_bind_int64(stmt, i, value);
}

Status Database::Transaction(const std::function<Status()>& change) {
  // IMMEDIATE takes the write lock at the start, so a wait for another writer happens before
  // `change` runs. Transactions cannot be nested.
  HK_TRY(Run("BEGIN IMMEDIATE"));
  Status done = change();
  if (done) done = Run("COMMIT");
  // Covers a failed COMMIT as well. The rollback's own result is dropped so that the caller sees
  // the first error.
  if (!done) (void)Exec("ROLLBACK");
  return done;
}

Result<int64_t> Database::DataVersion() {
  int64_t version = 0;
  HK_TRY(Query("PRAGMA data_version", [&](const Row& r) { version = r.Int(0); }));
  return version;
}

}  // namespace hivekit::registryserver
