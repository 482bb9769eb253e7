// Ships a station's records to the central PostgreSQL database on a thread
// of its own, so that no measurement ever waits for the network.
//
// What is not shipped yet is read from the record file (ShipQueue), in id
// order, and written centrally in batches, one transaction each: an upsert
// on (station id, local id), so a batch shipped twice (its commit's answer
// lost, the station killed before it marked the batch) is stored once. The
// marks go only after the commit. While the central database cannot be
// reached the backlog waits in the record file; the shipper retries with a
// backoff doubling up to 30 s and says why once per outage and reason, not
// once per try. Every state the loop hands over is written into the central
// stations table (the loop does so every 10 s).
//
// Thread: construct, start, stop and destroy on one thread (the loop);
// setStationState from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "central/pg_connection.h"

namespace orva::central {

struct ShipperOptions {
  std::filesystem::path recordFile;  // the station's orva_vtm.sqlite
  std::filesystem::path stationDir;  // holds the image folder
  std::string conninfo;              // libpq connection string, checked already
  bool images = true;                // ship the measurement images too
  std::string softwareVersion;
  // Records in one batch; a batch is also closed once its images pass
  // kBatchImageBytes.
  std::size_t batchLimit = 500;
  // How often an idle shipper looks for new records.
  std::chrono::milliseconds pollPeriod{100};
  std::chrono::milliseconds firstRetry{500};
  std::chrono::milliseconds maxRetry{30000};
};

// The station as the central stations table shows it.
struct StationState {
  std::string cameraSerial;
  std::string cameraModel;
  bool cameraConnected = false;
  bool scaleConnected = false;
};

class CentralShipper {
 public:
  static constexpr std::size_t kBatchImageBytes = 8u << 20;
  // An image file larger than this is not shipped (and said so).
  static constexpr std::size_t kMaxImageBytes = 16u << 20;

  explicit CentralShipper(ShipperOptions options);
  ~CentralShipper();
  CentralShipper(const CentralShipper&) = delete;
  CentralShipper& operator=(const CentralShipper&) = delete;

  void start();
  // Ends the thread at its next wait, a statement in flight included; what
  // was not committed ships after the next start. Idempotent.
  void stop();

  // Written into the stations table at the shipper's next turn.
  void setStationState(StationState state);

 private:
  void run();
  void turn();
  void connect();
  void writeState(const std::string& stationId, const StationState& state);
  void shipBatch(const std::string& stationId);
  void failed(const std::string& reason);
  void recovered();
  void wait(std::chrono::milliseconds limit);

  ShipperOptions options_;
  Waker waker_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  std::mutex stateMutex_;
  std::optional<StationState> pendingState_;

  // Shipper thread only.
  struct Local;
  std::unique_ptr<Local> local_;
};

}  // namespace orva::central
