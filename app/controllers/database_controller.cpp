#include "controllers/database_controller.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "metrics/station_metrics.h"
#include "orva_log/logging.h"
#include "support/result_slot.h"

namespace asio = boost::asio;

namespace orva {

namespace {

constexpr const char* kTag = "[DatabaseController] ";

// The table as the record endpoints and the measure endpoint know it. Column
// names in statements come from here only, never from a caller's keys.
constexpr std::array<const char*, 13> kColumns = {
    "id", "length",     "width",     "height",           "weight",           "temperature",
    "sn", "created_at", "device_id", "measurement_type", "calibration_data", "image",
    "station_id"};

constexpr const char* kCreateTable =
    "CREATE TABLE measurements ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "length REAL NOT NULL, "
    "width REAL NOT NULL, "
    "height REAL NOT NULL, "
    "weight REAL NOT NULL, "
    "temperature REAL NOT NULL, "
    "sn TEXT NOT NULL, "
    "created_at TEXT NOT NULL, "
    "device_id TEXT NOT NULL, "
    "measurement_type TEXT NOT NULL, "
    "calibration_data TEXT NOT NULL, "
    "image TEXT, "
    "station_id TEXT NOT NULL DEFAULT '')";

// Version 1 had no station_id; its records keep '' there. Version 3 adds
// what replication to a central store needs, beside the table and never in
// it (the record answers list the table's columns): the station's own facts,
// and the records and deletions not yet shipped.
constexpr int kSchemaVersion = DatabaseController::kSchemaVersion;
constexpr const char* kAddStationId =
    "ALTER TABLE measurements ADD COLUMN station_id TEXT NOT NULL DEFAULT ''";

// The marks are written by triggers, so they are part of the very statement
// that stores or deletes a record: a crash cannot keep the one without the
// other. They are written only once a central store has been configured
// (the 'central_marks' entry): a station that never replicates keeps no
// copies of what it deletes. A deletion keeps the whole record, since one
// deleted before it was shipped must still arrive as a deleted row.
constexpr std::array<const char*, 5> kVersion3 = {
    "CREATE TABLE station_metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE central_pending (id INTEGER PRIMARY KEY)",
    "CREATE TABLE central_deleted (id INTEGER PRIMARY KEY, deleted_at_ms INTEGER NOT NULL, "
    "record TEXT NOT NULL)",
    "CREATE TRIGGER central_mark_insert AFTER INSERT ON measurements "
    "WHEN EXISTS (SELECT 1 FROM station_metadata WHERE key = 'central_marks') "
    "BEGIN INSERT INTO central_pending (id) VALUES (NEW.id); END",
    "CREATE TRIGGER central_mark_delete AFTER DELETE ON measurements "
    "WHEN EXISTS (SELECT 1 FROM station_metadata WHERE key = 'central_marks') "
    "BEGIN "
    "DELETE FROM central_pending WHERE id = OLD.id; "
    "INSERT OR REPLACE INTO central_deleted (id, deleted_at_ms, record) VALUES (OLD.id, "
    "CAST(ROUND((julianday('now') - 2440587.5) * 86400000.0) AS INTEGER), "
    "json_object('length', OLD.length, 'width', OLD.width, 'height', OLD.height, "
    "'weight', OLD.weight, 'temperature', OLD.temperature, 'sn', OLD.sn, "
    "'created_at', OLD.created_at, 'device_id', OLD.device_id, "
    "'measurement_type', OLD.measurement_type, 'calibration_data', OLD.calibration_data, "
    "'image', OLD.image, 'station_id', OLD.station_id)); "
    "END"};
constexpr int kBusyTimeoutMs = 5000;

// The order of the full listing. Records of the same "created_at" come
// oldest id first, as SQLite's sorter (which keeps the table's order among
// equal keys) always gave them before the id was named here; a listing read
// in batches by id needs the order spelled out.
constexpr const char* kListingOrder = " ORDER BY created_at DESC, id ASC";

class SqliteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What SQLite said about the last failed call on `db`, with its extended
// code so a constraint failure can be told from an I/O error in the log.
[[noreturn]] void throwSqlite(sqlite3* db, int rc) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  throw SqliteError(std::string(message) + " (code " + std::to_string(code) + ")");
}

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) : db_(db) {
    const int rc =
        sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) throwSqlite(db, rc);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds by the value's own kind; anything that is not a scalar is refused
  // rather than stored in some made-up text form.
  void bind(int index, const nlohmann::ordered_json& value, const char* column) {
    int rc = SQLITE_OK;
    switch (value.type()) {
      case nlohmann::ordered_json::value_t::null: rc = sqlite3_bind_null(stmt_, index); break;
      case nlohmann::ordered_json::value_t::boolean:
        rc = sqlite3_bind_int64(stmt_, index, value.get<bool>() ? 1 : 0);
        break;
      case nlohmann::ordered_json::value_t::number_integer:
        rc = sqlite3_bind_int64(stmt_, index, value.get<int64_t>());
        break;
      case nlohmann::ordered_json::value_t::number_unsigned: {
        const auto u = value.get<uint64_t>();
        rc = u <= static_cast<uint64_t>(INT64_MAX)
                 ? sqlite3_bind_int64(stmt_, index, static_cast<int64_t>(u))
                 : sqlite3_bind_double(stmt_, index, static_cast<double>(u));
        break;
      }
      case nlohmann::ordered_json::value_t::number_float:
        rc = sqlite3_bind_double(stmt_, index, value.get<double>());
        break;
      case nlohmann::ordered_json::value_t::string: {
        const auto& s = value.get_ref<const std::string&>();
        rc = sqlite3_bind_text64(stmt_, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      default:
        throw std::invalid_argument(std::string("unsupported value for column ") + column + ": " +
                                    value.type_name());
    }
    if (rc != SQLITE_OK) throwSqlite(db_, rc);
  }

  void bind(int index, int64_t value) {
    const int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) throwSqlite(db_, rc);
  }

  // True while a row is available.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throwSqlite(db_, rc);
  }

  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  // The current row as column name -> value, in column order. The names
  // of one query are unique, so each value is appended without a lookup.
  DatabaseController::Record row() const {
    using Value = DatabaseController::Record;
    Value record = Value::object();
    auto& fields = record.get_ref<Value::object_t&>();
    const int columns = sqlite3_column_count(stmt_);
    fields.reserve(static_cast<size_t>(columns));
    for (int i = 0; i < columns; ++i) {
      Value value;
      switch (sqlite3_column_type(stmt_, i)) {
        case SQLITE_INTEGER: value = static_cast<int64_t>(sqlite3_column_int64(stmt_, i)); break;
        case SQLITE_FLOAT: value = sqlite3_column_double(stmt_, i); break;
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
          const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
          value = std::string(p != nullptr ? p : "",
                              static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
          break;
        }
        default: break;  // null
      }
      fields.std::vector<Value::object_t::value_type>::emplace_back(sqlite3_column_name(stmt_, i),
                                                                    std::move(value));
    }
    return record;
  }

  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// The connection itself. Used by the store's thread only.
class Connection {
 public:
  ~Connection() { close(); }

  void open(const std::string& path) {
    close();
    path_ = path;
    const int rc =
        sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      // SQLite hands back a handle even on failure, carrying the message.
      const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      close();
      throw SqliteError(message + " (code " + std::to_string(rc) + ")");
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // A completed insert must survive a crash or a power cut: the WAL keeps
    // readers off the writer's lock, FULL syncs the WAL at every commit.
    Statement journal(db_, "PRAGMA journal_mode=WAL");
    journal.step();
    exec("PRAGMA synchronous=FULL");
    identity_ = identityOf(path);
  }

  // True when the name no longer leads to the file this connection holds:
  // removed, or replaced by another file. SQLite would go on writing into
  // the old file, which nobody can reach any more.
  bool fileIsGone() const {
    if (db_ == nullptr) return false;
    return identityOf(path_) != identity_;
  }

  void close() {
    if (db_ != nullptr) {
      sqlite3_close_v2(db_);
      db_ = nullptr;
    }
  }

  bool isOpen() const { return db_ != nullptr; }

  void exec(const char* sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
      sqlite3_free(error);
      throwSqlite(db_, rc);
    }
  }

  int64_t userVersion() {
    Statement s(db_, "PRAGMA user_version");
    return s.step() ? sqlite3_column_int64(s.get(), 0) : 0;
  }

  sqlite3* handle() const { return db_; }
  const std::string& path() const { return path_; }

 private:
  // Device and inode of the file the name leads to; zeros when there is none.
  static std::pair<dev_t, ino_t> identityOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {0, 0};
    return {info.st_dev, info.st_ino};
  }

  sqlite3* db_ = nullptr;
  std::string path_;
  std::pair<dev_t, ino_t> identity_{0, 0};
};

// Inside an open: creates the table in a new file. One transaction with the
// version bump, so a crash halfway leaves a file that is still "new" rather
// than one whose table exists at version 0.
void createDatabase(Connection& c) {
  logLine(std::string(kTag) + "Creating database tables...");
  try {
    c.exec("BEGIN IMMEDIATE");
    try {
      // Another process may have created it while we waited for the lock.
      if (c.userVersion() == 0) {
        c.exec(kCreateTable);
        for (const char* statement : kVersion3) c.exec(statement);
        c.exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
      }
      c.exec("COMMIT");
    } catch (...) {
      sqlite3_exec(c.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  } catch (const std::exception& e) {
    logLine(std::string(kTag) + "Error creating database: " + e.what());
    throw;
  }
  logLine(std::string(kTag) + "Database tables created successfully");
}

// Brings a file of an older version to the current one. The changes and
// the version bump go in one transaction: a crash between them would leave
// a file that every later start tries to change a second time.
void migrateDatabase(Connection& c) {
  logLine(std::string(kTag) + "Migrating database to schema version " +
          std::to_string(kSchemaVersion) + "...");
  try {
    c.exec("BEGIN IMMEDIATE");
    try {
      // Another process may have migrated it while we waited for the lock.
      const int64_t version = c.userVersion();
      if (version >= 1 && version < kSchemaVersion) {
        if (version < 2) c.exec(kAddStationId);
        for (const char* statement : kVersion3) c.exec(statement);
        c.exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
      }
      c.exec("COMMIT");
    } catch (...) {
      sqlite3_exec(c.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  } catch (const std::exception& e) {
    logLine(std::string(kTag) + "Error migrating database: " + e.what());
    throw;
  }
  logLine(std::string(kTag) + "Database migrated successfully");
}

// Local wall-clock fields of a "created_at" text; false when it is not one.
bool parseCreatedAt(std::string_view text, std::tm& fields, int64_t& micros) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int consumed = 0;
  const std::string copy(text);
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &second, &consumed) != 6 ||
      consumed != 19) {
    return false;
  }
  micros = 0;
  if (copy.size() > 19) {
    if (copy[19] != '.') return false;
    const std::string digits = copy.substr(20);
    if (digits.empty() || digits.size() > 6 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    micros = std::stoll(digits + std::string(6 - digits.size(), '0'));
  }
  fields = std::tm{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_isdst = -1;
  return true;
}

// SQL function instant_ms(created_at): the stored local time as milliseconds
// since 1970 by the zone rules in force at that time, or NULL. Lets a
// selection by instant run inside the query, page by page.
void instantFunction(sqlite3_context* context, int, sqlite3_value** argv) {
  const auto* text = sqlite3_value_text(argv[0]);
  if (text == nullptr) return sqlite3_result_null(context);
  const std::optional<DatabaseController::LocalInstant> instant =
      DatabaseController::instantOfCreatedAt(reinterpret_cast<const char*>(text));
  if (!instant) return sqlite3_result_null(context);
  sqlite3_result_int64(context, instant->millis);
}

// Opens `path`, creating the table when the file is new and bringing an
// older file to the current version.
void openStore(Connection& c, const std::string& path) {
  c.open(path);
  try {
    const int rc = sqlite3_create_function_v2(c.handle(), "instant_ms", 1, SQLITE_UTF8, nullptr,
                                              &instantFunction, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throwSqlite(c.handle(), rc);
    const int64_t version = c.userVersion();
    if (version == 0) createDatabase(c);
    if (version >= 1 && version < kSchemaVersion) migrateDatabase(c);
  } catch (...) {
    c.close();
    throw;
  }
}

// The identity kept in the file's metadata; "" when none is.
std::string keptStationIdOf(Connection& c) {
  Statement query(c.handle(), "SELECT value FROM station_metadata WHERE key = 'station_id'");
  if (!query.step()) return "";
  const auto* text = sqlite3_column_text(query.get(), 0);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// Before every job: a record file removed or replaced while the station runs
// is opened again under its name (a new file is created when there is none),
// so that nothing answered as stored goes into a file nobody can reach.
void followTheFile(Connection& c) {
  if (!c.fileIsGone()) return;
  const std::string path = c.path();
  logLine(std::string(kTag) + "Database file was removed or replaced, opening it again: " + path);
  // Where SQLite keeps the file's log: beside the file a link leads to.
  const char* resolved = sqlite3_db_filename(c.handle(), "main");
  const std::string wal = std::string(resolved != nullptr && *resolved ? resolved : path.c_str()) +
                          "-wal";
  c.close();
  // That log may outlive the file: SQLite does not always fold it into a
  // file that is gone, and read with the file now under the name it would
  // be replayed into that one. Kept aside, not deleted.
  if (::access(wal.c_str(), F_OK) == 0) {
    const std::string aside = wal + ".old-" + std::to_string(::time(nullptr));
    if (::rename(wal.c_str(), aside.c_str()) == 0) {
      logLine(std::string(kTag) + "The old file's write-ahead log was moved to " + aside);
    }
    ::unlink((wal.substr(0, wal.size() - 4) + "-shm").c_str());
  }
  openStore(c, path);
}

// Up to `selection.limit` rows of the selection, every column. Only fixed
// text goes into the statement; every value is bound.
std::vector<DatabaseController::Record> selectRows(Connection& c,
                                                   const DatabaseController::Selection& selection) {
  std::string sql = "SELECT * FROM measurements WHERE 1";
  const char* after = selection.newestFirst ? " AND id < ?" : " AND id > ?";
  if (selection.afterId) sql += after;
  if (selection.sinceMs) sql += " AND instant_ms(created_at) >= ?";
  if (selection.untilMs) sql += " AND instant_ms(created_at) <= ?";
  if (selection.sn) sql += " AND sn = ?";
  sql += selection.newestFirst ? " ORDER BY id DESC" : " ORDER BY id ASC";
  sql += " LIMIT ?";
  Statement query(c.handle(), sql);
  int index = 0;
  if (selection.afterId) query.bind(++index, *selection.afterId);
  if (selection.sinceMs) query.bind(++index, *selection.sinceMs);
  if (selection.untilMs) query.bind(++index, *selection.untilMs);
  if (selection.sn) query.bind(++index, nlohmann::ordered_json(*selection.sn), "sn");
  query.bind(++index, static_cast<int64_t>(selection.limit));
  std::vector<DatabaseController::Record> out;
  while (query.step()) out.push_back(query.row());
  return out;
}

// `rows` written by `write`, with what the caller needs to go on.
DatabaseController::WrittenBatch writtenBatch(std::vector<DatabaseController::Record>& rows,
                                              const DatabaseController::BatchWriter& write) {
  DatabaseController::WrittenBatch batch;
  batch.rows = rows.size();
  if (!rows.empty()) {
    const auto id = rows.back().find("id");
    if (id != rows.back().end() && id->is_number_integer()) batch.lastId = id->get<int64_t>();
    batch.text = write(rows);
  }
  return batch;
}

}  // namespace

// ------------------------------------------------------------ the store thread

class SqliteDatabase {
 public:
  explicit SqliteDatabase(std::string path) : path_(std::move(path)) {}
  ~SqliteDatabase() { stop(); }
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  const std::string& path() const { return path_; }

  // Runs `work` on the store's thread; `done` gets its outcome later on
  // `executor`. Neither lambda may own this object: the thread must never
  // drop the last reference to the object that joins it.
  // `followFile`: see followTheFile; a close has no reason to reopen.
  template <class T>
  void submit(asio::any_io_executor executor, std::function<T(Connection&)> work,
              std::function<void(std::exception_ptr, T)> done, bool followFile = true) {
    std::lock_guard lock(mutex_);
    // Closed under a caller that still held it: fail rather than leave that
    // caller waiting for ever.
    if (stopping_) return refuse<T>(executor, std::move(done), "the record store is closed");
    // Everything in front of the store is bounded, and so is its queue: a
    // flood of requests meets a failure it can answer rather than a backlog
    // that grows until the process runs out of memory.
    if (jobs_.size() >= DatabaseController::kJobLimit) {
      return refuse<T>(executor, std::move(done),
                       "the record store is busy: " +
                           std::to_string(DatabaseController::kJobLimit) + " jobs are waiting");
    }
    jobs_.push_back([this, executor, work = std::move(work), done = std::move(done),
                     followFile]() mutable {
      std::exception_ptr error;
      T value{};
      try {
        if (followFile) followTheFile(connection_);
        value = work(connection_);
      } catch (...) {
        error = std::current_exception();
      }
      // Everything moves into the message: once posted, this thread keeps
      // no share of the outcome (an exception included) to release later.
      asio::post(executor, [done = std::move(done), error = std::move(error),
                            value = std::move(value)]() mutable {
        done(std::move(error), std::move(value));
      });
    });
    if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
    wake_.notify_one();
  }

  // The result travels by pointer: a slot hands out copies, and a listing
  // of many records is not something to copy on the loop.
  template <class T>
  asio::awaitable<T> run(std::function<T(Connection&)> work, bool followFile = true) {
    auto executor = co_await asio::this_coro::executor;
    ResultSlot<std::shared_ptr<T>> slot(executor);
    submit<T>(
        executor, std::move(work),
        [slot](std::exception_ptr error, T value) mutable {
          if (error) {
            slot.fail(error);
          } else {
            slot.set(std::make_shared<T>(std::move(value)));
          }
        },
        followFile);
    std::shared_ptr<T> result = co_await slot.wait();
    co_return std::move(*result);
  }

  // Lets the running job finish, drops the queued ones and joins the thread.
  // Loop thread (or the loop's shutdown); idempotent.
  void stop() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    {
      std::lock_guard lock(mutex_);
      dropped.swap(jobs_);
    }
    connection_.close();
  }

 private:
  // Fails a job that was never queued; `done` still runs on `executor`.
  template <class T>
  static void refuse(const asio::any_io_executor& executor,
                     std::function<void(std::exception_ptr, T)> done, std::string why) {
    asio::post(executor, [done = std::move(done), why = std::move(why)]() mutable {
      done(std::make_exception_ptr(SqliteError(why)), T{});
    });
  }

  void serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  const std::string path_;
  Connection connection_;  // store thread only
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

namespace {

using OpenSlot = ResultSlot<std::shared_ptr<SqliteDatabase>>;

// The open databases of one loop, one per file: every controller of the
// same file shares it. As a service of the loop it goes away with the loop,
// and its threads are joined before the loop's queued handlers are dropped.
class StoreRegistry : public asio::execution_context::service {
 public:
  using key_type = StoreRegistry;
  static inline asio::execution_context::id id;

  explicit StoreRegistry(asio::execution_context& context) : service(context) {}

  struct Entry {
    std::shared_ptr<SqliteDatabase> database;  // set once open
    std::shared_ptr<SqliteDatabase> opening;   // the one being opened
    std::shared_ptr<OpenSlot> outcome;         // what waiters of that open get
    std::optional<std::string> stationId;      // as last read from the file
  };

  Entry& entry(const std::string& path) { return entries_[path]; }

 private:
  void shutdown() override {
    for (auto& [path, e] : entries_) {
      if (e.database) e.database->stop();
      if (e.opening) e.opening->stop();
    }
    entries_.clear();
  }

  std::map<std::string, Entry> entries_;
};


// Starts opening `path` unless an open is already running; returns
// what the waiters of the open get. The path line is logged at once, on the
// caller's turn of the loop, like every other step before the first wait.
std::shared_ptr<OpenSlot> beginOpen(asio::io_context& loop, const std::string& path) {
  auto& registry = asio::use_service<StoreRegistry>(loop);
  auto& e = registry.entry(path);
  if (e.outcome) return e.outcome;

  logLine(std::string(kTag) + "Database path: " + path);
  e.opening = std::make_shared<SqliteDatabase>(path);
  e.outcome = std::make_shared<OpenSlot>(loop.get_executor());
  auto outcome = e.outcome;
  SqliteDatabase* opening = e.opening.get();
  opening->submit<std::string>(
      loop.get_executor(),
      [path](Connection& c) {
        openStore(c, path);
        return keptStationIdOf(c);
      },
      [&registry, path, outcome](std::exception_ptr error, std::string kept) {
        auto& entry = registry.entry(path);
        auto database = std::move(entry.opening);
        entry.outcome.reset();
        if (error) {
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& ex) {
            logLine(std::string(kTag) + "Error initializing database: " + ex.what());
          }
          outcome->fail(error);
          return;  // `database` (and its idle thread) goes with this handler
        }
        entry.database = database;
        if (!kept.empty()) entry.stationId = std::move(kept);
        logLine(std::string(kTag) + "Database opened successfully");
        outcome->set(database);
      });
  return outcome;
}

// Waits for the open started by onInit (nothing to wait for when the file
// was open already). Owns what it needs: the controller may be gone by the
// time this resumes.
asio::awaitable<void> _initializeDatabase(std::shared_ptr<OpenSlot> opening) {
  try {
    if (opening) co_await opening->wait();
    logLine(std::string(kTag) + "Database initialization completed");
  } catch (const std::exception& e) {
    logLine(std::string(kTag) + "Database initialization failed: " + e.what());
  }
}

}  // namespace

// ------------------------------------------------------------- the controller

DatabaseController::DatabaseController(asio::io_context& loop, std::filesystem::path folder)
    : loop_(loop), path_(std::move(folder) / kFileName) {}

asio::awaitable<void> DatabaseController::onInit() {
  sqlite3* probe = nullptr;
  const int rc = sqlite3_open_v2(":memory:", &probe, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_close_v2(probe);
  if (rc != SQLITE_OK)
    throw SqliteError(std::string("SQLite is not usable: ") + sqlite3_errstr(rc));

  // The open's first steps (and its path line) happen now; the rest of it
  // completes later without holding up the caller.
  std::shared_ptr<OpenSlot> opening;
  if (!asio::use_service<StoreRegistry>(loop_).entry(path_.string()).database) {
    opening = beginOpen(loop_, path_.string());
  }
  asio::co_spawn(loop_, _initializeDatabase(std::move(opening)), [](std::exception_ptr error) {
    if (error) logLine(std::string(kTag) + "Database initialization failed");
  });
  co_return;
}

asio::awaitable<void> DatabaseController::onClose() {
  auto& e = asio::use_service<StoreRegistry>(loop_).entry(path_.string());
  if (auto db = std::move(e.database)) {
    std::function<bool(Connection&)> close = [](Connection& c) {
      c.close();
      return true;
    };
    co_await db->run(std::move(close), false);
    db->stop();
  }
}

asio::awaitable<std::shared_ptr<SqliteDatabase>> DatabaseController::database() {
  const std::string path = path_.string();
  auto& e = asio::use_service<StoreRegistry>(loop_).entry(path);
  if (e.database) co_return e.database;
  co_return co_await beginOpen(loop_, path)->wait();
}

asio::awaitable<std::string> DatabaseController::keepStationId(std::string candidate) {
  try {
    auto db = co_await database();
    std::function<std::string(Connection&)> keep = [candidate](Connection& c) {
      // Read first: once kept, a measure's call is a read, never a write.
      std::string kept = keptStationIdOf(c);
      if (!kept.empty() || candidate.empty()) return kept;
      Statement insert(c.handle(),
                       "INSERT OR IGNORE INTO station_metadata (key, value) "
                       "VALUES ('station_id', ?)");
      insert.bind(1, nlohmann::ordered_json(candidate), "value");
      insert.step();
      return keptStationIdOf(c);
    };
    std::string kept = co_await db->run(std::move(keep));
    auto& e = asio::use_service<StoreRegistry>(loop_).entry(path_.string());
    if (!kept.empty()) {
      if (!e.stationId) {
        logLine(std::string(kTag) + "Station identity kept in the record file: " + kept);
      }
      e.stationId = kept;
    }
    co_return kept;
  } catch (const std::exception& e) {
    logLine(std::string(kTag) + "Error keeping the station identity: " + e.what());
    throw;
  }
}

std::optional<std::string> DatabaseController::keptStationId() const {
  return asio::use_service<StoreRegistry>(loop_).entry(path_.string()).stationId;
}

std::string DatabaseController::createdAtText(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  // Floor division, so an instant before 1970 still gets a valid fraction.
  int64_t seconds = micros / 1'000'000;
  int64_t fraction = micros % 1'000'000;
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char text[40];
  const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d",
                              local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                              local.tm_min, local.tm_sec, static_cast<int>(fraction / 1000));
  std::string out(text, static_cast<size_t>(n));
  if (fraction % 1000 != 0) {
    std::snprintf(text, sizeof text, "%03d", static_cast<int>(fraction % 1000));
    out += text;
  }
  return out;
}

std::optional<DatabaseController::LocalInstant> DatabaseController::instantOfCreatedAt(
    std::string_view text) {
  std::tm fields{};
  int64_t micros = 0;
  if (!parseCreatedAt(text, fields, micros)) return std::nullopt;
  std::tm local = fields;
  const std::time_t seconds = std::mktime(&local);
  if (seconds == static_cast<std::time_t>(-1) && local.tm_year != fields.tm_year) {
    return std::nullopt;
  }
  // The same wall-clock fields read as UTC, minus the instant: the offset.
  std::tm asUtc = local;
  const std::time_t wall = timegm(&asUtc);
  return LocalInstant{static_cast<int64_t>(seconds) * 1000 + micros / 1000,
                      static_cast<int32_t>(wall - seconds)};
}

asio::awaitable<int64_t> DatabaseController::addMeasurement(Record record) {
  try {
    auto db = co_await database();
    if (!record.is_object() && !record.is_null()) throw std::invalid_argument("a record is a map");
    Record copy = std::move(record);
    copy["created_at"] = createdAtText(std::chrono::system_clock::now());
    copy.erase("id");
    // Jobs are named before they are awaited: a lambda with captures built
    // inside a co_await operand is copied, not moved, by this compiler.
    std::function<int64_t(Connection&)> insert = [copy = std::move(copy)](Connection& c) {
      const metrics::ScopedTimer timed(metrics::station().storeInsertSeconds);
      std::string columns;
      std::string values;
      std::vector<std::pair<const char*, const nlohmann::ordered_json*>> bound;
      for (const auto& [key, value] : copy.items()) {
        const auto known = std::find_if(kColumns.begin(), kColumns.end(),
                                        [&key](const char* column) { return key == column; });
        if (known == kColumns.end()) throw std::invalid_argument("no column named \"" + key + "\"");
        if (!columns.empty()) {
          columns += ", ";
          values += ", ";
        }
        columns += *known;
        if (value.is_null()) {
          values += "NULL";
        } else {
          values += "?";
          bound.emplace_back(*known, &value);
        }
      }
      Statement statement(c.handle(),
                          "INSERT INTO measurements (" + columns + ") VALUES (" + values + ")");
      for (size_t i = 0; i < bound.size(); ++i) {
        statement.bind(static_cast<int>(i + 1), *bound[i].second, bound[i].first);
      }
      statement.step();
      return static_cast<int64_t>(sqlite3_last_insert_rowid(c.handle()));
    };
    const int64_t id = co_await db->run(std::move(insert));
    logLine(std::string(kTag) + "Added measurement with id: " + std::to_string(id));
    co_return id;
  } catch (const std::exception& e) {
    logLine(std::string(kTag) + "Error adding measurement: " + e.what());
    throw;
  }
}

asio::awaitable<std::optional<DatabaseController::Record>> DatabaseController::getMeasurement(
    int64_t id) {
  try {
    auto db = co_await database();
    std::function<std::optional<Record>(Connection&)> read =
        [id](Connection& c) -> std::optional<Record> {
      Statement query(c.handle(), "SELECT * FROM measurements WHERE id = ?");
      query.bind(1, id);
      if (!query.step()) return std::nullopt;
      return query.row();
    };
    co_return co_await db->run(std::move(read));
  } catch (const std::exception& e) {
    logLine(std::string(kTag) + "Error getting measurement: " + e.what());
    throw;
  }
}

asio::awaitable<std::vector<DatabaseController::Record>> DatabaseController::selectMeasurements(
    Selection selection) {
  try {
    auto db = co_await database();
    std::function<std::vector<Record>(Connection&)> select =
        [selection = std::move(selection)](Connection& c) { return selectRows(c, selection); };
    co_return co_await db->run(std::move(select));
  } catch (const std::exception& e) {
    logLine(std::string(kTag) + "Error selecting measurements: " + e.what());
    throw;
  }
}

asio::awaitable<DatabaseController::WrittenBatch> DatabaseController::writeMeasurements(
    Selection selection, BatchWriter write) {
  try {
    auto db = co_await database();
    std::function<WrittenBatch(Connection&)> select =
        [selection = std::move(selection), write = std::move(write)](Connection& c) {
          std::vector<Record> rows = selectRows(c, selection);
          return writtenBatch(rows, write);
        };
    co_return co_await db->run(std::move(select));
  } catch (const std::exception& e) {
    logLine(std::string(kTag) + "Error selecting measurements: " + e.what());
    throw;
  }
}

asio::awaitable<std::vector<DatabaseController::Record>> DatabaseController::getMeasurements() {
  try {
    auto db = co_await database();
    std::function<std::vector<Record>(Connection&)> list = [](Connection& c) {
      std::vector<Record> out;
      Statement query(c.handle(), std::string("SELECT * FROM measurements") + kListingOrder);
      while (query.step()) out.push_back(query.row());
      return out;
    };
    auto rows = co_await db->run(std::move(list));
    logLine(std::string(kTag) + "Retrieved " + std::to_string(rows.size()) + " measurements");
    co_return rows;
  } catch (const std::exception& e) {
    logLine(std::string(kTag) + "Error getting measurements: " + e.what());
    throw;
  }
}

asio::awaitable<std::vector<int64_t>> DatabaseController::getMeasurementIds() {
  try {
    auto db = co_await database();
    std::function<std::vector<int64_t>(Connection&)> list = [](Connection& c) {
      std::vector<int64_t> out;
      Statement query(c.handle(), std::string("SELECT id FROM measurements") + kListingOrder);
      while (query.step()) out.push_back(sqlite3_column_int64(query.get(), 0));
      return out;
    };
    auto ids = co_await db->run(std::move(list));
    logLine(std::string(kTag) + "Listing " + std::to_string(ids.size()) + " measurements");
    co_return ids;
  } catch (const std::exception& e) {
    logLine(std::string(kTag) + "Error getting measurements: " + e.what());
    throw;
  }
}

asio::awaitable<DatabaseController::WrittenBatch> DatabaseController::writeMeasurementsById(
    std::vector<int64_t> ids, BatchWriter write) {
  try {
    auto db = co_await database();
    std::function<WrittenBatch(Connection&)> read = [ids = std::move(ids),
                                                     write = std::move(write)](Connection& c) {
      std::vector<Record> rows;
      rows.reserve(ids.size());
      // One prepared lookup by the primary key per id: the rows come in the
      // caller's order with nothing to sort.
      Statement query(c.handle(), "SELECT * FROM measurements WHERE id = ?");
      for (const int64_t id : ids) {
        query.bind(1, id);
        if (query.step()) rows.push_back(query.row());
        query.reset();
      }
      return writtenBatch(rows, write);
    };
    co_return co_await db->run(std::move(read));
  } catch (const std::exception& e) {
    logLine(std::string(kTag) + "Error getting measurements: " + e.what());
    throw;
  }
}

asio::awaitable<int64_t> DatabaseController::getRecordCount() {
  try {
    auto db = co_await database();
    std::function<int64_t(Connection&)> countRows = [](Connection& c) -> int64_t {
      Statement query(c.handle(), "SELECT COUNT(*) FROM measurements");
      if (!query.step() || sqlite3_column_type(query.get(), 0) != SQLITE_INTEGER) return 0;
      return sqlite3_column_int64(query.get(), 0);
    };
    const int64_t count = co_await db->run(std::move(countRows));
    logLine(std::string(kTag) + "Total record count: " + std::to_string(count));
    co_return count;
  } catch (const std::exception& e) {
    logLine(std::string(kTag) + "Error getting record count: " + e.what());
    throw;
  }
}

asio::awaitable<int64_t> DatabaseController::deleteMeasurements(std::vector<int64_t> ids) {
  if (ids.empty()) co_return 0;
  int64_t total = 0;
  try {
    auto db = co_await database();
    const std::filesystem::path images = imageFolder(path_.parent_path());
    for (size_t from = 0; from < ids.size(); from += kDeleteBatch) {
      const size_t to = std::min(ids.size(), from + kDeleteBatch);
      std::vector<int64_t> batch(ids.begin() + static_cast<std::ptrdiff_t>(from),
                                 ids.begin() + static_cast<std::ptrdiff_t>(to));
      // One commit per batch instead of one per id; between batches the
      // store's thread takes whatever else waits (a measure's record), and a
      // stop waits for one batch at most.
      std::function<int64_t(Connection&)> erase = [batch = std::move(batch),
                                                   images](Connection& c) {
        std::vector<std::string> tags;
        int64_t deleted = 0;
        // The ids travel as one bound JSON list: a statement per batch
        // rather than per id is several times faster.
        std::string list = "[";
        for (const int64_t id : batch) {
          if (list.size() > 1) list += ',';
          list += std::to_string(id);
        }
        list += ']';
        c.exec("BEGIN IMMEDIATE");
        try {
          Statement statement(c.handle(),
                              "DELETE FROM measurements WHERE id IN (SELECT value FROM "
                              "json_each(?)) RETURNING calibration_data");
          statement.bind(1, nlohmann::ordered_json(list), "id");
          while (statement.step()) {
            ++deleted;
            const auto* tag = sqlite3_column_text(statement.get(), 0);
            if (tag != nullptr) tags.emplace_back(reinterpret_cast<const char*>(tag));
          }
          c.exec("COMMIT");
        } catch (...) {
          sqlite3_exec(c.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
          throw;
        }
        // Only once the rows are gone for good: an image never outlives its
        // record, and a record never loses its image while it stays.
        for (const std::string& tag : tags) {
          if (auto name = imageNameOfTag(tag)) ::unlink((images / *name).c_str());
        }
        return deleted;
      };
      try {
        total += co_await db->run(std::move(erase));
      } catch (const std::exception& e) {
        if (total == 0) throw;
        throw std::runtime_error(std::string(e.what()) + " (" + std::to_string(total) + " of " +
                                 std::to_string(ids.size()) + " records deleted before that)");
      }
    }
    logLine(std::string(kTag) + "Deleted " + std::to_string(total) + " measurements");
    co_return total;
  } catch (const std::exception& e) {
    logLine(std::string(kTag) + "Error deleting measurements: " + e.what());
    throw;
  }
}

std::filesystem::path DatabaseController::imageFolder(const std::filesystem::path& base) {
  std::error_code ec;
  if (std::filesystem::is_directory(base / "Images", ec)) return base / "Images";
  return base / "images";
}

std::optional<std::string> DatabaseController::imageNameOfTag(std::string_view tag) {
  static constexpr std::string_view kPrefix = "measurement_";
  if (!tag.starts_with(kPrefix)) return std::nullopt;
  const std::string_view digits = tag.substr(kPrefix.size());
  // Digits only: the name can never lead out of the image folder.
  if (digits.empty() || digits.size() > 19 ||
      !std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) ||
      digits.find_first_not_of('0') == std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(digits) + ".jpg";
}

}  // namespace orva
