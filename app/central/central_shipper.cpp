#include "central/central_shipper.h"

#include <libpq-fe.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "central/central_schema.h"
#include "central/ship_queue.h"
#include "controllers/database_controller.h"
#include "orva_log/logging.h"

namespace orva::central {

namespace {

using Clock = std::chrono::steady_clock;

void log(const std::string& text) { logLine("[CentralStore] " + text); }

// Upsert of a batch: every row of the JSON list, in id order, so the
// central arrival order follows the station's ids. A row that is there
// already keeps what it has; only a deletion is added (the first one wins)
// and the shipment counted.
constexpr const char* kUpsert =
    "INSERT INTO measurements AS m (station_id, local_id, length, width, height, weight, "
    "temperature, sn, created_at_local, created_at, device_id, measurement_type, "
    "calibration_data, image, deleted_at) "
    "SELECT $1, r.local_id, r.length, r.width, r.height, r.weight, r.temperature, r.sn, "
    "r.created_at, to_timestamp(r.created_at_ms / 1000.0), r.device_id, r.measurement_type, "
    "r.calibration_data, r.image, to_timestamp(r.deleted_at_ms / 1000.0) "
    "FROM jsonb_to_recordset($2::jsonb) AS r(local_id bigint, length double precision, "
    "width double precision, height double precision, weight double precision, "
    "temperature double precision, sn text, created_at text, created_at_ms bigint, "
    "device_id text, measurement_type text, calibration_data text, image text, "
    "deleted_at_ms bigint) "
    "ORDER BY r.local_id "
    "ON CONFLICT (station_id, local_id) DO UPDATE SET "
    "deleted_at = coalesce(m.deleted_at, EXCLUDED.deleted_at), shipments = m.shipments + 1";

// The images of a batch in one statement, their bytes as binary
// parameters: neither escaped nor encoded on the way, nor parsed on the
// server.
std::string imagesStatement(size_t count) {
  std::string sql = "INSERT INTO measurement_images (station_id, local_id, jpeg) VALUES ";
  for (size_t i = 0; i < count; ++i) {
    const std::string id = std::to_string(2 + 2 * i);
    const std::string jpeg = std::to_string(3 + 2 * i);
    sql += (i > 0 ? ", " : "") + std::string("($1::text, $") + id + "::bigint, $" + jpeg +
           "::bytea)";
  }
  return sql + " ON CONFLICT (station_id, local_id) DO NOTHING";
}

// A bigint parameter in binary format: eight bytes, most significant first.
std::string bigintBytes(int64_t value) {
  std::string bytes(8, '\0');
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<size_t>(i)] = static_cast<char>(value & 0xff);
    value = static_cast<int64_t>(static_cast<uint64_t>(value) >> 8);
  }
  return bytes;
}

constexpr const char* kStationState =
    "INSERT INTO stations (station_id, camera_serial, camera_model, camera_connected, "
    "scale_connected, backlog, software_version, last_seen) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, now()) "
    "ON CONFLICT (station_id) DO UPDATE SET camera_serial = EXCLUDED.camera_serial, "
    "camera_model = EXCLUDED.camera_model, camera_connected = EXCLUDED.camera_connected, "
    "scale_connected = EXCLUDED.scale_connected, backlog = EXCLUDED.backlog, "
    "software_version = EXCLUDED.software_version, last_seen = EXCLUDED.last_seen";

// The image file's bytes; none when it is gone (deleted with its record)
// or too large to ship.
std::optional<std::string> readImage(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  if (size > CentralShipper::kMaxImageBytes) {
    log("⚠️ Image " + path.filename().string() + " not shipped: " + std::to_string(size) +
        " bytes is more than " + std::to_string(CentralShipper::kMaxImageBytes));
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  return bytes;
}

// Where the connection string leads, for the log: never its secrets (it
// holds no password, and the password file's contents are not in it).
std::string targetOf(const std::string& conninfo) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  PQfreemem(error);
  if (options == nullptr) return "?";
  std::string host, port, dbname, user;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    const std::string key = o->keyword;
    if (key == "host" || key == "hostaddr") host = o->val;
    if (key == "port") port = o->val;
    if (key == "dbname") dbname = o->val;
    if (key == "user") user = o->val;
  }
  PQconninfoFree(options);
  std::string text = "database \"" + (dbname.empty() ? std::string("(default)") : dbname) + "\"";
  if (!host.empty()) text += " on " + host;
  if (!port.empty()) text += " port " + port;
  if (!user.empty()) text += " as user \"" + user + "\"";
  return text;
}

std::string seconds(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

}  // namespace

struct CentralShipper::Local {
  Local(const ShipperOptions& options, Waker& waker)
      : pg(options.conninfo, waker), queue(options.recordFile) {}
  PgConnection pg;
  ShipQueue queue;
  int schemaVersion = 0;
  std::chrono::milliseconds retry{0};
  // The current outage: since when, and the reasons already said.
  std::optional<Clock::time_point> outageSince;
  std::set<std::string> reasonsSaid;
  std::string localFailureSaid;
  bool identityWaitSaid = false;
  bool everConnected = false;
  // A full batch went: look again at once rather than at the next poll.
  bool more = true;
};

CentralShipper::CentralShipper(ShipperOptions options) : options_(std::move(options)) {}

CentralShipper::~CentralShipper() { stop(); }

void CentralShipper::start() {
  if (thread_.joinable()) return;
  local_ = std::make_unique<Local>(options_, waker_);
  local_->retry = options_.firstRetry;
  thread_ = std::thread([this] { run(); });
}

void CentralShipper::stop() {
  stopping_ = true;
  waker_.wake();
  if (thread_.joinable()) thread_.join();
  local_.reset();
}

void CentralShipper::setStationState(StationState state) {
  std::lock_guard lock(stateMutex_);
  pendingState_ = std::move(state);
}

void CentralShipper::wait(std::chrono::milliseconds limit) { waker_.sleepFor(limit); }

void CentralShipper::run() {
  while (!stopping_) {
    try {
      turn();
    } catch (const PgWoken&) {
      // Only a stop wakes the thread; the loop's condition ends it.
    } catch (const NewerCentralSchema& e) {
      local_->pg.close();
      failed(e.what());
    } catch (const PgError& e) {
      local_->pg.close();
      failed(e.what());
    } catch (const std::exception& e) {
      // The record file, not the central database: said once per reason,
      // looked at again in a while.
      local_->queue.close();
      if (local_->localFailureSaid != e.what()) {
        local_->localFailureSaid = e.what();
        log(std::string("❌ The record file cannot be read for shipping: ") + e.what());
      }
      wait(std::chrono::seconds(2));
    }
  }
  local_->pg.close();
  local_->queue.close();
}

void CentralShipper::failed(const std::string& reason) {
  Local& l = *local_;
  if (!l.outageSince) {
    l.outageSince = Clock::now();
    l.reasonsSaid.clear();
  }
  if (l.reasonsSaid.insert(reason).second) {
    log("❌ Central store unreachable, records wait in the station: " + reason +
        " (retrying up to every " + seconds(options_.maxRetry) + ")");
  }
  wait(l.retry);
  l.retry = std::min(options_.maxRetry, l.retry * 2);
  l.more = true;
}

void CentralShipper::connect() {
  Local& l = *local_;
  l.pg.connect();
  l.schemaVersion = migrateCentralSchema(l.pg, log);
  // Said at the first connection and after an outage; a reconnection after
  // a connection lost between two batches is not news.
  if (!l.everConnected || l.outageSince) {
    log("✅ Connected to " + targetOf(options_.conninfo) + (l.pg.usesTls() ? " over TLS" : "") +
        ", central schema version " + std::to_string(l.schemaVersion));
  }
  l.everConnected = true;
}

void CentralShipper::turn() {
  Local& l = *local_;
  if (const int64_t marked = l.queue.open(); marked > 0) {
    log(std::to_string(marked) + " records stored before are queued for the central store");
  }
  const std::string stationId = l.queue.stationId();
  if (stationId.empty()) {
    // Named by its StationId or its camera's serial, kept by the store at
    // the first record or the loop's first look: until then nothing can
    // be shipped under the right name.
    if (!l.identityWaitSaid) {
      l.identityWaitSaid = true;
      log("Waiting for the station's identity (StationId, or the camera's serial) to ship");
    }
    wait(std::chrono::seconds(1));
    return;
  }
  if (!l.pg.isOpen()) connect();
  std::optional<StationState> state;
  {
    std::lock_guard lock(stateMutex_);
    state = std::move(pendingState_);
    pendingState_.reset();
  }
  // A state that fails to be written is not tried again: the loop's next
  // one follows in 10 s, and this one is out of date by then.
  if (state) writeState(stationId, *state);
  if (!l.more && !l.queue.changed()) {
    recovered();
    wait(options_.pollPeriod);
    return;
  }
  shipBatch(stationId);
  // Only a statement that went through ends an outage: a server that takes
  // connections but refuses every batch is still an outage, said once.
  recovered();
}

void CentralShipper::recovered() {
  Local& l = *local_;
  l.localFailureSaid.clear();
  l.retry = options_.firstRetry;
  if (!l.outageSince) return;
  log("✅ Central store reachable again after " + seconds(Clock::now() - *l.outageSince));
  l.outageSince.reset();
}

void CentralShipper::writeState(const std::string& stationId, const StationState& state) {
  Local& l = *local_;
  l.pg.exec(kStationState, {stationId, state.cameraSerial, state.cameraModel,
                            std::string(state.cameraConnected ? "true" : "false"),
                            std::string(state.scaleConnected ? "true" : "false"),
                            std::to_string(l.queue.backlog()), options_.softwareVersion});
}

void CentralShipper::shipBatch(const std::string& stationId) {
  Local& l = *local_;
  // Changes committed from now on are seen by the next look.
  l.queue.changed();
  std::vector<ShipQueue::Item> items = l.queue.next(options_.batchLimit);
  l.more = items.size() >= options_.batchLimit;
  if (items.empty()) return;

  std::string rows = "[";
  // Station id, then local id and bytes of each image.
  std::vector<std::string> images = {stationId};
  size_t imageBytes = 0;
  size_t imageCount = 0;
  size_t taken = 0;
  const std::filesystem::path imageDir = DatabaseController::imageFolder(options_.stationDir);
  for (const ShipQueue::Item& item : items) {
    if (taken > 0) rows += ',';
    rows += item.json;
    ++taken;
    if (options_.images && !item.deleted && item.image) {
      if (auto bytes = readImage(imageDir / *item.image)) {
        imageBytes += bytes->size();
        ++imageCount;
        images.push_back(bigintBytes(item.id));
        images.push_back(std::move(*bytes));
      }
    }
    if (imageBytes >= kBatchImageBytes) break;
  }
  rows += ']';
  if (taken < items.size()) {
    items.resize(taken);
    l.more = true;
  }

  l.pg.exec("BEGIN");
  try {
    l.pg.exec(kUpsert, {stationId, rows});
    if (imageCount > 0) l.pg.execBinary(imagesStatement(imageCount), images);
    l.pg.exec("COMMIT");
  } catch (const PgError&) {
    if (l.pg.isOpen()) {
      try {
        l.pg.exec("ROLLBACK");
      } catch (const PgError&) {
      }
    }
    throw;
  }

  std::vector<int64_t> records;
  std::vector<int64_t> deletions;
  for (const ShipQueue::Item& item : items) (item.deleted ? deletions : records).push_back(item.id);
  l.queue.markShipped(records, deletions);
  std::string text = "Shipped " + std::to_string(records.size()) + " records";
  if (!items.empty()) {
    text += " (ids " + std::to_string(items.front().id) + " to " +
            std::to_string(items.back().id) + ")";
  }
  text += ", " + std::to_string(deletions.size()) + " deletions, " + std::to_string(imageCount) +
          " images";
  log(text);
}

}  // namespace orva::central
