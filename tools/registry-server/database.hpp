// A thin handle on the SQLite database that holds the registry server's state:
// write-ahead logging, one transaction per change, statements prepared once.
// Not thread-safe: the store calls it under its own lock.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace hivekit::registryserver {

// One row of a query's result.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  std::string Text(int column) const;
  int64_t Int(int column) const;
  bool Bool(int column) const { return Int(column) != 0; }

 private:
  sqlite3_stmt* stmt_;
};

class Database {
 public:
  // Opens or creates the file; WAL journal, and commits that reach the
  // operating system before they return, so a killed server loses nothing it
  // acknowledged.
  [[nodiscard]] static Result<std::unique_ptr<Database>> Open(const std::filesystem::path& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs statements that take no parameters (the schema).
  Status Exec(const char* sql);
  // Runs one statement with its parameters bound in order.
  template <class... Args>
  Status Run(const char* sql, const Args&... args) {
    HK_TRY_ASSIGN(sqlite3_stmt * stmt, Prepare(sql));
    int i = 0;
    (Bind(stmt, ++i, args), ...);
    return Finish(stmt, nullptr);
  }
  // Runs a query, calling `each` for every row.
  template <class... Args>
  Status Query(const char* sql, const std::function<void(const Row&)>& each, const Args&... args) {
    HK_TRY_ASSIGN(sqlite3_stmt * stmt, Prepare(sql));
    int i = 0;
    (Bind(stmt, ++i, args), ...);
    return Finish(stmt, &each);
  }
  // BEGIN IMMEDIATE, `change`, COMMIT; a failed change is rolled back.
  Status Transaction(const std::function<Status()>& change);
  // A number that changes whenever another connection (another process on the
  // same file) has committed since the last call; this connection's own
  // commits leave it as it is.
  Result<int64_t> DataVersion();

 private:
  Database() = default;
  Result<sqlite3_stmt*> Prepare(const char* sql);
  Status Finish(sqlite3_stmt* stmt, const std::function<void(const Row&)>* each);
  Error Failure(std::string_view what) const;
  static void Bind(sqlite3_stmt* stmt, int i, std::string_view text);
  static void Bind(sqlite3_stmt* stmt, int i, const std::string& text) {
    Bind(stmt, i, std::string_view(text));
  }
  static void Bind(sqlite3_stmt* stmt, int i, const char* text) {
    Bind(stmt, i, std::string_view(text));
  }
  static void Bind(sqlite3_stmt* stmt, int i, int64_t value);
  static void Bind(sqlite3_stmt* stmt, int i, int value) { Bind(stmt, i, int64_t{value}); }
  static void Bind(sqlite3_stmt* stmt, int i, bool value) { Bind(stmt, i, int64_t{value}); }
  static void Bind(sqlite3_stmt* stmt, int i, size_t value) {
    Bind(stmt, i, static_cast<int64_t>(value));
  }

  sqlite3* db_ = nullptr;
  std::map<const char*, sqlite3_stmt*> statements_;  // by the text's address: literals
};

}  // namespace hivekit::registryserver
