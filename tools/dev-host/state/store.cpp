#include "state/store.h"

#include <sqlite3.h>

#include <chrono>
#include <set>
#include <thread>
#include <utility>

#include "base/text.h"

namespace devhost {
namespace {

// Keys and bucket names are bound as blobs so that every byte (a NUL included) is kept and
// ordering is plain byte order.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS entries ("
    "  bucket BLOB NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL, revision INTEGER NOT NULL,"
    "  PRIMARY KEY (bucket, key)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS meta (name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO meta (name, value) VALUES ('revision', 0);";

// The error of the last call on db. A write that waited out the busy time-out says so plainly:
// another host holds the same file.
base::Error dbError(sqlite3* db, std::string_view what, int busyMillis) {
  int rc = sqlite3_errcode(db);
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    return base::Error(
        base::Sprintf("%s is busy: another host has held the file for more than %dms", {what, busyMillis}));
  }
  return base::Error(base::Sprintf("%s: %s", {what, sqlite3_errmsg(db)}));
}

class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  // A statement the store keeps (prepared into `kept` when it is not yet): reset when done, not
  // finalized.
  Stmt(sqlite3* db, const char* sql, sqlite3_stmt*& kept) : kept_(true) {
    if (kept == nullptr && sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &kept, nullptr) != SQLITE_OK) {
      sqlite3_finalize(kept);
      kept = nullptr;
    }
    s_ = kept;
  }
  ~Stmt() {
    if (!kept_) {
      sqlite3_finalize(s_);
    } else if (s_ != nullptr) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return s_ != nullptr; }
  void blob(int i, std::string_view b) {
    // A zero-length blob must not be bound as NULL, which a NOT NULL column refuses.
    static const char empty = 0;
    sqlite3_bind_blob(s_, i, b.empty() ? &empty : b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
  }
  void integer(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
  int step() { return sqlite3_step(s_); }
  std::string column(int i) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, i));
    return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, i)));
  }
  int64_t columnInt(int i) { return sqlite3_column_int64(s_, i); }

 private:
  sqlite3_stmt* s_ = nullptr;
  bool kept_ = false;
};

}  // namespace

base::Result<Store> Store::Open(const std::string& path, int busyMillis) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const char* name = path.empty() ? ":memory:" : path.c_str();
  if (sqlite3_open_v2(name, &db, flags, nullptr) != SQLITE_OK) {
    base::Error err(db == nullptr ? "out of memory" : sqlite3_errmsg(db));
    sqlite3_close(db);
    return base::Fail(std::move(err));
  }
  Store s(db);
  s.busyMillis_ = busyMillis;
  // Another host on the same file waits for its turn instead of failing at once.
  sqlite3_busy_timeout(db, busyMillis);
  // A file that is no database shows here, at the first read. The write-ahead log lets one
  // host read while another writes; it is kept in the file, so every later opener uses it.
  auto failed = [&] {
    int rc = sqlite3_errcode(db);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return base::Fail(dbError(db, "the file", busyMillis));
    return base::Fail(sqlite3_errmsg(db));
  };
  // In that mode a commit need not reach the disk at once to keep the file sound: a crash may
  // lose the last writes, never corrupt the file.
  // Two hosts that open a new file at once race to change its journal mode and to write its
  // schema; SQLite answers the loser busy at once there, without waiting on the busy handler,
  // so the setup is tried again until the busy time-out has passed.
  auto setUp = [&] {
    if (!path.empty() && sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr,
                                      nullptr) != SQLITE_OK) {
      return false;
    }
    return sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) == SQLITE_OK;
  };
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyMillis);
  while (!setUp()) {
    int rc = sqlite3_errcode(db) & 0xff;
    if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= giveUp) return failed();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return s;
}

Store& Store::operator=(Store&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    busyMillis_ = o.busyMillis_;
    getStmt_ = std::exchange(o.getStmt_, nullptr);
    keysStmt_ = std::exchange(o.keysStmt_, nullptr);
  }
  return *this;
}

Store::~Store() { close(); }

void Store::close() {
  sqlite3_finalize(getStmt_);
  sqlite3_finalize(keysStmt_);
  getStmt_ = keysStmt_ = nullptr;
  sqlite3_close(db_);
  db_ = nullptr;
}

base::Status Store::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    sqlite3_free(msg);
    return base::Fail(dbError(db_, "the state database", busyMillis_));
  }
  return {};
}

base::Result<std::optional<Entry>> Store::Get(std::string_view bucket, std::string_view key) {
  Stmt s(db_, "SELECT value, revision FROM entries WHERE bucket = ?1 AND key = ?2", getStmt_);
  if (!s.ok()) return base::Fail(dbError(db_, "the state database", busyMillis_));
  s.blob(1, bucket);
  s.blob(2, key);
  int rc = s.step();
  if (rc == SQLITE_DONE) return std::optional<Entry>();
  if (rc != SQLITE_ROW) return base::Fail(dbError(db_, "the state database", busyMillis_));
  Entry e;
  e.key = std::string(key);
  e.value.bytes = s.column(0);
  e.revision = static_cast<uint64_t>(s.columnInt(1));
  return std::optional<Entry>(std::move(e));
}

base::Result<std::vector<std::string>> Store::Keys(std::string_view bucket) {
  Stmt s(db_, "SELECT key FROM entries WHERE bucket = ?1 ORDER BY key", keysStmt_);
  if (!s.ok()) return base::Fail(dbError(db_, "the state database", busyMillis_));
  s.blob(1, bucket);
  std::vector<std::string> keys;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) keys.push_back(s.column(0));
  if (rc != SQLITE_DONE) return base::Fail(dbError(db_, "the state database", busyMillis_));
  return keys;
}

base::Result<std::vector<std::pair<std::string, uint64_t>>> Store::Counts() {
  Stmt s(db_, "SELECT bucket, count(*) FROM entries GROUP BY bucket ORDER BY bucket");
  if (!s.ok()) return base::Fail(dbError(db_, "the state database", busyMillis_));
  std::vector<std::pair<std::string, uint64_t>> counts;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) counts.emplace_back(s.column(0), static_cast<uint64_t>(s.columnInt(1)));
  if (rc != SQLITE_DONE) return base::Fail(dbError(db_, "the state database", busyMillis_));
  return counts;
}

base::Status Store::Clear(std::string_view bucket) {
  Stmt s(db_, "DELETE FROM entries WHERE bucket = ?1");
  if (!s.ok()) return base::Fail(dbError(db_, "the state database", busyMillis_));
  s.blob(1, bucket);
  if (s.step() != SQLITE_DONE) return base::Fail(dbError(db_, "the state database", busyMillis_));
  return {};
}

// Writes one entry with the next revision; the caller holds a transaction.
base::Result<uint64_t> Store::put(std::string_view bucket, std::string_view key, const json::Raw& value, bool replace) {
  if (!replace) {
    Stmt probe(db_, "SELECT 1 FROM entries WHERE bucket = ?1 AND key = ?2");
    if (!probe.ok()) return base::Fail(dbError(db_, "the state database", busyMillis_));
    probe.blob(1, bucket);
    probe.blob(2, key);
    int rc = probe.step();
    if (rc == SQLITE_ROW) {
      return base::Fail(base::Error::WithCode(
          base::Sprintf("the key %q of the bucket %q was written by another writer first", {key, bucket}),
          kCodeExists));
    }
    if (rc != SQLITE_DONE) return base::Fail(dbError(db_, "the state database", busyMillis_));
  }
  Stmt bump(db_, "UPDATE meta SET value = value + 1 WHERE name = 'revision' RETURNING value");
  if (!bump.ok() || bump.step() != SQLITE_ROW) return base::Fail(dbError(db_, "the state database", busyMillis_));
  int64_t revision = bump.columnInt(0);
  if (bump.step() != SQLITE_DONE) return base::Fail(dbError(db_, "the state database", busyMillis_));
  Stmt ins(db_, "INSERT OR REPLACE INTO entries (bucket, key, value, revision) VALUES (?1, ?2, ?3, ?4)");
  if (!ins.ok()) return base::Fail(dbError(db_, "the state database", busyMillis_));
  ins.blob(1, bucket);
  ins.blob(2, key);
  ins.blob(3, value.bytes);
  ins.integer(4, revision);
  if (ins.step() != SQLITE_DONE) return base::Fail(dbError(db_, "the state database", busyMillis_));
  return static_cast<uint64_t>(revision);
}

base::Result<uint64_t> Store::Create(std::string_view bucket, std::string_view key, const json::Raw& value) {
  return write(bucket, key, value, false);
}

base::Result<uint64_t> Store::Put(std::string_view bucket, std::string_view key, const json::Raw& value) {
  return write(bucket, key, value, true);
}

base::Result<uint64_t> Store::write(std::string_view bucket, std::string_view key, const json::Raw& value,
                                    bool replace) {
  if (auto st = exec("BEGIN IMMEDIATE"); !st) return base::Fail(st.error());
  auto rev = put(bucket, key, value, replace);
  if (!rev) {
    (void)exec("ROLLBACK");
    return rev;
  }
  if (auto st = exec("COMMIT"); !st) {
    (void)exec("ROLLBACK");
    return base::Fail(st.error());
  }
  return rev;
}

base::Status Store::Load(std::string_view snapshot) { return load(snapshot, false, false, nullptr); }

base::Result<bool> Store::Seed(std::string_view snapshot, bool fresh) {
  bool loaded = false;
  if (auto st = load(snapshot, true, fresh, &loaded); !st) return base::Fail(st.error());
  return loaded;
}

base::Status Store::load(std::string_view snapshot, bool seed, bool fresh, bool* loaded) {
  auto doc = json::Parse(std::string(snapshot));
  if (!doc) return base::Fail(base::Errorf("not JSON: %w", {doc.error()}));
  json::Value root = doc->root();
  if (!root.isObject()) return base::Fail("the snapshot is not an object of buckets");

  // Everything is checked before anything is written, so a bad snapshot leaves no trace even
  // in a database that another host shares.
  std::set<std::string> buckets;
  for (json::Value b : root.keys()) {
    std::string name = b.str();
    if (name.empty()) return base::Fail("a bucket has an empty name");
    if (!buckets.insert(name).second) return base::Fail(base::Sprintf("the bucket %q is given twice", {name}));
    json::Value entries = b.memberValue();
    if (!entries.isObject()) return base::Fail(base::Sprintf("the bucket %q is not an object of keys", {name}));
    std::set<std::string> keys;
    for (json::Value k : entries.keys()) {
      std::string key = k.str();
      if (key.empty()) return base::Fail(base::Sprintf("the bucket %q holds an empty key", {name}));
      if (!keys.insert(key).second)
        return base::Fail(base::Sprintf("the bucket %q holds the key %q twice", {name, key}));
    }
  }

  if (auto st = exec("BEGIN IMMEDIATE"); !st) return st;
  auto rollback = [&](base::Error e) -> base::Status {
    (void)exec("ROLLBACK");
    return base::Fail(std::move(e));
  };
  if (fresh) {
    if (auto st = exec("DELETE FROM entries"); !st) return rollback(st.error());
  }
  if (seed) {
    int rc;
    {
      Stmt any(db_, "SELECT 1 FROM entries LIMIT 1");
      if (!any.ok()) return rollback(dbError(db_, "the state database", busyMillis_));
      rc = any.step();
    }
    if (rc == SQLITE_ROW) return exec("COMMIT");  // seeded before: kept as it stands
    if (rc != SQLITE_DONE) return rollback(dbError(db_, "the state database", busyMillis_));
  }
  for (json::Value b : root.keys()) {
    std::string name = b.str();
    for (json::Value k : b.memberValue().keys()) {
      if (auto rev = put(name, k.str(), k.memberValue().raw(), true); !rev) return rollback(rev.error());
    }
  }
  if (auto st = exec("COMMIT"); !st) return rollback(st.error());
  if (loaded != nullptr) *loaded = true;
  return {};
}

base::Result<std::string> Store::Dump() {
  Stmt s(db_, "SELECT bucket, key, value FROM entries ORDER BY bucket, key");
  if (!s.ok()) return base::Fail(dbError(db_, "the state database", busyMillis_));
  json::Writer w;
  w.beginObject();
  std::optional<std::string> open;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    std::string bucket = s.column(0);
    if (open != bucket) {
      if (open) w.endObject();
      w.key(bucket).beginObject();
      open = bucket;
    }
    w.key(s.column(1)).raw(json::Raw{s.column(2)});
  }
  if (rc != SQLITE_DONE) return base::Fail(dbError(db_, "the state database", busyMillis_));
  if (open) w.endObject();
  w.endObject();
  return w.take();
}

}  // namespace devhost
