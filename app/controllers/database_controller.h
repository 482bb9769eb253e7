// The station's measurement records, in "orva_vtm.sqlite" next to the
// program. Every SQLite call runs on the store's own thread; the loop only
// awaits results, so a slow disk never stalls the HTTP servers or the window.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "managed_controller.h"

namespace orva {

// One open connection to a record file and the thread that owns it. Opaque
// outside the store; shared by every DatabaseController of the same file on
// the same loop, and closed when the loop ends if onClose never ran.
class SqliteDatabase;

class DatabaseController : public ManagedController {
 public:
  static constexpr const char* kFileName = "orva_vtm.sqlite";
  // Jobs that may wait for the store's thread. One more fails at once like
  // any other store failure: addMeasurement throws, the readers log and
  // answer their fallbacks. A job already accepted is never dropped for it.
  static constexpr std::size_t kJobLimit = 64;
  // Ids deleted in one transaction.
  static constexpr std::size_t kDeleteBatch = 1000;
  // Schema version 3 keeps, beside `measurements`: "station_metadata" (key,
  // value: 'station_id', and 'central_marks' once a central store was
  // configured), "central_pending" (ids of records not yet shipped) and
  // "central_deleted" (deletions not yet shipped: id, deleted_at_ms and the
  // whole record as JSON), the last two filled by triggers.
  static constexpr int kSchemaVersion = 3;

  // Column name -> value (integer, real, text or null), in column order when
  // read back. Booleans are stored as 0/1; lists and maps are refused.
  using Record = nlohmann::ordered_json;

  // `folder` holds the record file: the station folder, which the caller
  // decides. Constructed and used on the loop thread only.
  DatabaseController(boost::asio::io_context& loop, std::filesystem::path folder);

  // Checks that SQLite works (an in-memory open), then starts opening the
  // record file without waiting for it. Throws when SQLite is unusable.
  boost::asio::awaitable<void> onInit() override;
  // Closes the open connection of this file, if any; the next use reopens.
  boost::asio::awaitable<void> onClose() override;

  // The open database; opens it on first use. Uses that start while an open
  // is running share its outcome. Throws when the file cannot be opened or
  // its table cannot be created; the next use tries again.
  boost::asio::awaitable<std::shared_ptr<SqliteDatabase>> database();

  // Inserts a copy of `record` with "created_at" set to now and without
  // "id"; the new record's id. Keys must be column names. Throws (after
  // logging) on failure.
  boost::asio::awaitable<int64_t> addMeasurement(Record record);
  // The record with this id (every column), or none. Throws on failure.
  boost::asio::awaitable<std::optional<Record>> getMeasurement(int64_t id);

  // The station's identity, kept in the record file's metadata: the first
  // non-empty `candidate` ever given is written once, and every call
  // answers the kept one from then on, so that a camera swapped under a
  // station named by its camera's serial does not split its history in
  // two. "" when none is kept and `candidate` is empty. Throws (after
  // logging) on failure.
  boost::asio::awaitable<std::string> keepStationId(std::string candidate);
  // The identity the file was last seen to keep (at its open or by
  // keepStationId); none before. Never waits.
  std::optional<std::string> keptStationId() const;

  // Which records a page holds. Keyset paging on the id: a page starts
  // after `afterId` in the chosen order, so records added or deleted
  // between pages neither shift nor repeat what a reader sees.
  struct Selection {
    std::optional<int64_t> afterId;  // exclusive
    bool newestFirst = true;         // id descending; else ascending
    std::optional<int64_t> sinceMs;  // created at or after, ms since 1970
    std::optional<int64_t> untilMs;  // created at or before
    std::optional<std::string> sn;   // exact
    std::size_t limit = 100;
  };
  // Up to `limit` records of the selection, every column. Throws on failure.
  boost::asio::awaitable<std::vector<Record>> selectMeasurements(Selection selection);
  // All records, newest first (by "created_at"; records of the same time
  // in the order they were stored). Throws (after logging) on failure: an
  // unreadable store is not an empty one.
  boost::asio::awaitable<std::vector<Record>> getMeasurements();
  // The ids of all records in getMeasurements' order: a listing too large
  // to hold whole is read by them, a batch at a time. Throws (after
  // logging) on failure.
  boost::asio::awaitable<std::vector<int64_t>> getMeasurementIds();

  // A listing too large to hold is sent a batch at a time, each batch
  // turned into text on the store's thread as soon as it is read: its rows
  // are made, written and freed by one thread, and only the text goes to
  // the loop. `write` gets the batch's rows (every column) and returns
  // their text; it runs on the store's thread, so it may use only its
  // arguments and what it owns.
  using BatchWriter = std::function<std::string(std::vector<Record>& rows)>;
  struct WrittenBatch {
    std::string text;
    std::size_t rows = 0;           // rows read and written
    std::optional<int64_t> lastId;  // the id of the last of them
  };
  // The batch selectMeasurements would give, written. Throws on failure.
  boost::asio::awaitable<WrittenBatch> writeMeasurements(Selection selection, BatchWriter write);
  // The records with these ids in the order of `ids`, written; an id
  // without a record (deleted meanwhile) is left out. Throws on failure.
  boost::asio::awaitable<WrittenBatch> writeMeasurementsById(std::vector<int64_t> ids,
                                                             BatchWriter write);
  // Number of records. Throws (after logging) on failure.
  boost::asio::awaitable<int64_t> getRecordCount();
  // Deletes the records with these ids, kDeleteBatch to a transaction, and
  // each deleted record's image; the number of rows deleted. Throws (after
  // logging) on failure; batches committed before it stay deleted, and the
  // message says how many records they held.
  boost::asio::awaitable<int64_t> deleteMeasurements(std::vector<int64_t> ids);

  // The folder of the measurement images under `base` (the station folder),
  // where the image endpoint serves them from: "Images" as the plugin
  // writes it, else "images" (on Linux the plugin's spelling wins and the
  // other one is only a fallback).
  static std::filesystem::path imageFolder(const std::filesystem::path& base);
  // The image file name of a record's "calibration_data" tag
  // ("measurement_<milliseconds>" -> "<milliseconds>.jpg"); none for a tag
  // of another form or a measurement without an image (0).
  static std::optional<std::string> imageNameOfTag(std::string_view tag);

  const std::filesystem::path& path() const { return path_; }

  // Local time as stored in "created_at": 2026-03-05T14:07:09.123 or, when
  // the sub-millisecond part is not zero, 2026-03-05T14:07:09.123456.
  static std::string createdAtText(std::chrono::system_clock::time_point when);

  // A "created_at" text read back by the local zone rules in force at that
  // time: the instant and the zone's offset from UTC then. In the hour a
  // clock goes back twice the text is ambiguous, and the C library picks
  // one of the two. None for a text of another form.
  struct LocalInstant {
    int64_t millis;         // since 1970
    int32_t offsetSeconds;  // local minus UTC
  };
  static std::optional<LocalInstant> instantOfCreatedAt(std::string_view text);

 private:
  boost::asio::io_context& loop_;
  std::filesystem::path path_;
};

}  // namespace orva
