// What the station has not shipped yet, read from its record file through
// a connection of the shipper's own: the records marked pending and the
// deletions kept for shipping (schema version 3 of the record file, whose
// triggers write the marks in the same statement as the record or the
// deletion). Marks are removed only after the central commit.
//
// Thread: the shipper's only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

namespace orva::central {

// The record file could not be read or written for shipping.
class ShipQueueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ShipQueue {
 public:
  // `file` is the station's record file; the store has opened (and so
  // brought to the current schema) it before the shipper starts.
  explicit ShipQueue(std::filesystem::path file);
  ~ShipQueue();
  ShipQueue(const ShipQueue&) = delete;
  ShipQueue& operator=(const ShipQueue&) = delete;

  // Opens the file unless open. The first time a file is ever shipped
  // from, its marks are started and every record it already holds is
  // marked pending, in one transaction: that number, else 0.
  int64_t open();
  void close();

  // The identity kept in the file; "" while none is.
  std::string stationId();

  struct Item {
    int64_t id = 0;
    bool deleted = false;
    // The central row as a JSON object: local_id, the record's columns,
    // created_at_ms (the instant of created_at, or null), deleted_at_ms.
    std::string json;
    // The record's image file name ("<ms>.jpg"), if it names one.
    std::optional<std::string> image;
  };
  // Up to `limit` items in id order: pending records and kept deletions
  // together.
  std::vector<Item> next(size_t limit);
  // Removes the marks of what a committed batch held. A record deleted
  // since it was read keeps its deletion, which ships next.
  void markShipped(const std::vector<int64_t>& records, const std::vector<int64_t>& deletions);
  // Records and deletions waiting.
  int64_t backlog();
  // Whether another connection has committed to the file since the last
  // call (the first call answers true).
  bool changed();

 private:
  void exec(const char* sql);

  std::filesystem::path file_;
  sqlite3* db_ = nullptr;
  std::optional<int64_t> dataVersion_;
};

}  // namespace orva::central
