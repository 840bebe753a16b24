// The buckets of the local host: kept-state entries in one SQLite database (a file, or memory),
// each a bucket, a key, the stored JSON value in its written form, and a revision that grows
// with every write across the whole database. Snapshots carry buckets in and out as one JSON
// object of buckets to keys to stored values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "wirl-sdk/stdio/codes.h"

struct sqlite3;
struct sqlite3_stmt;

namespace devhost {

// The refusal code of a create whose key already holds a value; the program reads it as
// "the key was written by another writer first".
inline constexpr long long kCodeExists = wirl::stdio::codes::kChanged;

struct Entry {
  std::string key;
  json::Raw value;
  uint64_t revision = 0;
};

// How long a write waits for another host that holds the same file before it fails.
inline constexpr int kBusyMillis = 5000;

// One database connection. Not shared between threads: the host gives it to one answering
// thread. Several hosts may share one file: SQLite's own locking (a write-ahead log, a busy
// time-out) keeps each write whole and lets readers go on while one host writes.
class Store {
 public:
  // Opens (and creates when missing) the database at path; an empty path is a private
  // in-memory database.
  static base::Result<Store> Open(const std::string& path, int busyMillis = kBusyMillis);

  Store(Store&& o) noexcept : db_(o.db_), busyMillis_(o.busyMillis_), getStmt_(o.getStmt_), keysStmt_(o.keysStmt_) {
    o.db_ = nullptr;
    o.getStmt_ = o.keysStmt_ = nullptr;
  }
  Store& operator=(Store&& o) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // The entry under key, or none.
  base::Result<std::optional<Entry>> Get(std::string_view bucket, std::string_view key);
  // The bucket's keys in ascending byte order (an unknown bucket has none).
  base::Result<std::vector<std::string>> Keys(std::string_view bucket);
  // Stores value under a new key and gives its revision; a key that already holds a value is
  // refused with an error of code kCodeExists and nothing changes.
  base::Result<uint64_t> Create(std::string_view bucket, std::string_view key, const json::Raw& value);
  // Stores value under key whether or not it held one, as another writer would; its revision.
  base::Result<uint64_t> Put(std::string_view bucket, std::string_view key, const json::Raw& value);

  // Every bucket that holds a key, in ascending byte order, with how many keys it holds.
  base::Result<std::vector<std::pair<std::string, uint64_t>>> Counts();

  // Removes every entry of the bucket.
  base::Status Clear(std::string_view bucket);

  // Loads a snapshot, replacing the values of keys it names, in one transaction: a snapshot
  // that is not valid loads nothing. The error names what is wrong, not the source.
  base::Status Load(std::string_view snapshot);
  // Loads the snapshot when the state holds no entry, first emptying it when fresh, in one
  // transaction (so two hosts that start on a new file seed it once); true when it loaded.
  base::Result<bool> Seed(std::string_view snapshot, bool fresh);
  // The whole state as a snapshot: buckets and keys in ascending byte order, compact.
  base::Result<std::string> Dump();

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  base::Status exec(const char* sql);
  base::Status load(std::string_view snapshot, bool seed, bool fresh, bool* loaded);
  base::Result<uint64_t> write(std::string_view bucket, std::string_view key, const json::Raw& value, bool replace);
  base::Result<uint64_t> put(std::string_view bucket, std::string_view key, const json::Raw& value, bool replace);
  void close();
  sqlite3* db_ = nullptr;
  int busyMillis_ = kBusyMillis;
  // The reads a host answers most, prepared once: preparing costs more than the read itself.
  sqlite3_stmt* getStmt_ = nullptr;
  sqlite3_stmt* keysStmt_ = nullptr;
};

}  // namespace devhost
