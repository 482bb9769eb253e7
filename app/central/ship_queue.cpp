/*
 * Turns the marks in the record file into batches for the shipper. open() must succeed before the
 * other calls, since they use db_ unchecked. next() then reads marked records and deletions as
 * JSON rows, and markShipped() deletes the marks of what arrived; until that happens the same
 * items come back from next(). Each write runs in a transaction that rolls back whole, and SQLite
 * failures surface as ShipQueueError.
 */
#include "central/ship_queue.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "controllers/database_controller.h"

namespace orva::central {

namespace {

using nlohmann::ordered_json;

// The store writes to the same file through its own connection, so a statement here may have to
// wait this long for a lock before it fails as busy.
constexpr int kBusyTimeoutMs = 5000;

// The record's columns as the central row names them, in this order in
// both the pending query and the kept deletion's JSON.
constexpr const char* kColumns[] = {"length",           "width",           "height",
                                    "weight",           "temperature",     "sn",
                                    "created_at",       "device_id",       "measurement_type",
                                    "calibration_data", "image"};

// One prepared statement, finalised when it leaves scope. If preparing fails the destructor does
// not run, but SQLite has then left stmt_ null, so nothing leaks.
class Query {
 public:
  Query(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail();
  }
  ~Query() { sqlite3_finalize(stmt_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  void bind(int index, int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail();
  }
  void bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so a caller may bind a temporary such as the
    // result of idList().
    if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK) {
      fail();
    }
  }
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail();
  }
  // Text and blobs are both taken as raw bytes by length, so embedded zero bytes survive. SQLite
  // returns a null pointer for an empty blob, hence the "" fallback; NULL becomes JSON null.
  ordered_json value(int column) const {
    switch (sqlite3_column_type(stmt_, column)) {
      case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(stmt_, column));
      case SQLITE_FLOAT: return sqlite3_column_double(stmt_, column);
      case SQLITE_TEXT:
      case SQLITE_BLOB: {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
        return std::string(p != nullptr ? p : "",
                           static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
      }
      default: return nullptr;
    }
  }
  int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  bool isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

 private:
  // sqlite3_errmsg describes the connection's latest call, so this must run before anything else
  // touches db_.
  [[noreturn]] void fail() const { throw ShipQueueError(sqlite3_errmsg(db_)); }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// The ids as one bound JSON list: one statement per batch, not per id.
std::string idList(const std::vector<int64_t>& ids) {
  std::string list = "[";
  for (const int64_t id : ids) {
    // A size over 1 means an id already follows the bracket: 4 and 9 give "[4,9]", and no ids give
    // "[]".
    if (list.size() > 1) list += ',';
    list += std::to_string(id);
  }
  return list + "]";
}

// The central row of a record: its columns, the instant of its local time
// by the zone rules of this station, and when it was deleted.
ShipQueue::Item itemOf(int64_t id, ordered_json record, std::optional<int64_t> deletedAtMs) {
  ordered_json row = ordered_json::object();
  row["local_id"] = id;
  for (const char* column : kColumns) {
    // A missing key becomes null, so every row has the same shape. Keys outside kColumns, such as
    // the station_id in a kept deletion, are left out.
    row[column] = record.contains(column) ? record[column] : ordered_json(nullptr);
  }
  // This reference must not be used once another key is added: ordered_json keeps its members in a
  // vector, and growing it may move them.
  const auto& created = row["created_at"];
  std::optional<DatabaseController::LocalInstant> instant;
  if (created.is_string()) {
    instant = DatabaseController::instantOfCreatedAt(created.get_ref<const std::string&>());
  }
  row["created_at_ms"] = instant ? ordered_json(instant->millis) : ordered_json(nullptr);
  row["deleted_at_ms"] = deletedAtMs ? ordered_json(*deletedAtMs) : ordered_json(nullptr);
  ShipQueue::Item item;
  item.id = id;
  item.deleted = deletedAtMs.has_value();
  // A text that is not UTF-8 (written by some older program) still ships,
  // with its stray bytes replaced, rather than holding up every later record.
  item.json = row.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  // For example, "measurement_1700000000000" gives "1700000000000.jpg"; a tag of another form
  // leaves the image unset.
  const auto& tag = row["calibration_data"];
  if (tag.is_string()) {
    item.image = DatabaseController::imageNameOfTag(tag.get_ref<const std::string&>());
  }
  return item;
}

}  // namespace

ShipQueue::ShipQueue(std::filesystem::path file) : file_(std::move(file)) {}

ShipQueue::~ShipQueue() { close(); }

void ShipQueue::close() {
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  // A data_version can only be compared within one connection, so after a reopen changed() starts
  // afresh.
  dataVersion_.reset();
}

void ShipQueue::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error != nullptr ? error : sqlite3_errmsg(db_);
    sqlite3_free(error);
    throw ShipQueueError(message);
  }
}

int64_t ShipQueue::open() {
  if (db_ != nullptr) return 0;
  // Never created here: a missing file is the store's to make.
  if (sqlite3_open_v2(file_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    // SQLite normally hands back a handle even when opening fails, and the message must be copied
    // before close() releases it.
    const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    close();
    throw ShipQueueError(message);
  }
  // A failure in here closes the connection again, so a non-null db_ means setup was completed and
  // a later open() can retry from the start.
  try {
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // The store keeps the file in WAL mode with full syncs; a mark removed
    // must stay removed as surely as a record stays stored.
    exec("PRAGMA synchronous=FULL");
    {
      // An older file is turned away here, before any statement needs the mark tables. The block
      // also finalises this query before the transaction begins.
      Query version(db_, "PRAGMA user_version");
      if (!version.step() || version.integer(0) < DatabaseController::kSchemaVersion) {
        throw ShipQueueError("the record file is not at schema version " +
                             std::to_string(DatabaseController::kSchemaVersion) + " yet");
      }
    }
    int64_t marked = 0;
    // Taking the write lock first leaves no gap: a record stored earlier is found by the history
    // insert, and one stored later is marked by the trigger, which sees the new entry.
    exec("BEGIN IMMEDIATE");
    try {
      Query started(db_, "SELECT 1 FROM station_metadata WHERE key = 'central_marks'");
      if (!started.step()) {
        Query start(db_,
                    "INSERT INTO station_metadata (key, value) VALUES ('central_marks', "
                    "strftime('%Y-%m-%dT%H:%M:%f', 'now', 'localtime'))");
        start.step();
        Query history(db_, "INSERT OR IGNORE INTO central_pending (id) SELECT id FROM measurements");
        history.step();
        // Counts only rows really inserted, as ids already pending are ignored. It must be read
        // before another statement changes the count.
        marked = sqlite3_changes(db_);
      }
      exec("COMMIT");
    } catch (...) {
      // Unwinding has already finalised the queries. The rollback's own result is ignored so that
      // the first error reaches the caller.
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    return marked;
  } catch (...) {
    close();
    throw;
  }
}

std::string ShipQueue::stationId() {
  Query query(db_, "SELECT value FROM station_metadata WHERE key = 'station_id'");
  if (!query.step()) return "";
  const ordered_json value = query.value(0);
  return value.is_string() ? value.get<std::string>() : "";
}

std::vector<ShipQueue::Item> ShipQueue::next(size_t limit) {
  std::vector<Item> items;
  std::vector<int64_t> orphans;
  {
    // One read transaction, so the pending records and the deletions are
    // seen at the same moment.
    exec("BEGIN");
    try {
      Query pending(db_,
                    "SELECT p.id, m.id IS NULL, m.length, m.width, m.height, m.weight, "
                    "m.temperature, m.sn, m.created_at, m.device_id, m.measurement_type, "
                    "m.calibration_data, m.image FROM central_pending p "
                    "LEFT JOIN measurements m ON m.id = p.id ORDER BY p.id LIMIT ?");
      pending.bind(1, static_cast<int64_t>(limit));
      while (pending.step()) {
        const int64_t id = pending.integer(0);
        // Column 1 is 1 when the join found no record for the mark. Such a row still uses up one
        // place of the LIMIT, so the batch can come out smaller.
        if (pending.integer(1) != 0) {
          orphans.push_back(id);
          continue;
        }
        ordered_json record = ordered_json::object();
        for (size_t i = 0; i < std::size(kColumns); ++i) {
          // Columns 0 and 1 are the id and the orphan flag, so length (index 0) is column 2 and
          // image (index 10) is column 12. The SELECT must keep the order of kColumns.
          record[kColumns[i]] = pending.value(static_cast<int>(i) + 2);
        }
        items.push_back(itemOf(id, std::move(record), std::nullopt));
      }
      Query deleted(db_,
                    "SELECT id, deleted_at_ms, record FROM central_deleted ORDER BY id LIMIT ?");
      deleted.bind(1, static_cast<int64_t>(limit));
      while (deleted.step()) {
        ordered_json record = ordered_json::parse(deleted.value(2).get<std::string>(), nullptr,
                                                  false);
        // Parsing is told not to throw, so a damaged text ends up here and the deletion still
        // ships, with its id and time but null columns.
        if (!record.is_object()) record = ordered_json::object();
        items.push_back(itemOf(deleted.integer(0), std::move(record), deleted.integer(1)));
      }
      // The read must end before markShipped() below begins its own transaction, as SQLite does
      // not nest them.
      exec("COMMIT");
    } catch (...) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }
  // A mark whose record is gone has nothing to ship (the deletion of a
  // marked record removes its mark itself; this is only for a file changed
  // behind the station's back).
  if (!orphans.empty()) markShipped(orphans, {});
  // Either query alone may fill the batch, so each reads up to the limit. With limit 2, records 5
  // and 8 and deletions 3 and 9 give 3 and 5; the others stay marked for a later call.
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.id < b.id; });
  if (items.size() > limit) items.resize(limit);
  return items;
}

// The lists stay apart because an id can change sides while its batch is under way. If record 7 is
// deleted after being read, the trigger moves it to central_deleted; removing 7 from
// central_pending then matches nothing and the deletion remains.
void ShipQueue::markShipped(const std::vector<int64_t>& records,
                            const std::vector<int64_t>& deletions) {
  if (records.empty() && deletions.empty()) return;
  exec("BEGIN IMMEDIATE");
  try {
    if (!records.empty()) {
      Query remove(db_,
                   "DELETE FROM central_pending WHERE id IN (SELECT value FROM json_each(?))");
      remove.bind(1, idList(records));
      remove.step();
    }
    if (!deletions.empty()) {
      Query remove(db_,
                   "DELETE FROM central_deleted WHERE id IN (SELECT value FROM json_each(?))");
      remove.bind(1, idList(deletions));
      remove.step();
    }
    exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// One statement reads both counts, so a record deleted in between is not counted twice or missed.
int64_t ShipQueue::backlog() {
  Query count(db_,
              "SELECT (SELECT count(*) FROM central_pending) + "
              "(SELECT count(*) FROM central_deleted)");
  return count.step() ? count.integer(0) : 0;
}

// Commits made through this connection, such as those of markShipped(), do not count. Each call
// uses up the news: a second call answers false unless another commit came in between.
bool ShipQueue::changed() {
  Query version(db_, "PRAGMA data_version");
  const int64_t now = version.step() ? version.integer(0) : 0;
  const bool changed = !dataVersion_ || *dataVersion_ != now;
  dataVersion_ = now;
  return changed;
}

}  // namespace orva::central
