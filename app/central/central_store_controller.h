// The station's side of the central store, on the loop: reads the station
// file's CentralStore, starts the shipper once the record store has opened
// its file, and every 10 s hands the shipper what the central stations
// table shows (camera, scale, identity). Registered only when the station
// file names a central store; without one the station runs on SQLite alone
// exactly as before.
//
// Thread: the loop only (the shipper has its own).
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "central/central_config.h"
#include "managed_controller.h"

namespace orva {

class AppContext;

class CentralStoreController : public ManagedController {
 public:
  // How often the stations table hears from the station.
  static constexpr std::chrono::seconds kStatePeriod{10};

  explicit CentralStoreController(AppContext& context);
  ~CentralStoreController() override;

  // The central store the station file names; none when it names none.
  // Throws (CentralSettingsError, StationFileError) when the keys are there
  // but cannot be used.
  static std::optional<central::CentralSettings> settingsOf(AppContext& context);
  // Whether the controller is to be registered: the file names a central
  // store, or tries to and fails (so that the reason is logged).
  static bool configured(AppContext& context);

  // Reads the settings (a failure is raised with its reason) and starts
  // shipping in the background.
  boost::asio::awaitable<void> onInit() override;
  // Stops the shipper; what it had not committed ships at the next start.
  boost::asio::awaitable<void> onClose() override;

  struct Runner;

 private:
  AppContext& context_;
  std::shared_ptr<Runner> runner_;
};

}  // namespace orva
