/*
 * Turns the station file's settings into a running shipper and feeds it the station's state.
 * onInit builds a Runner, which holds the shipper, a timer and a stop flag, and spawns
 * runCentralStore on the context's executor. That coroutine waits until the record store opens,
 * starts the shipper, then loops: stationState gathers camera and scale, stationIdentity is
 * awaited, and the state goes to the shipper. The controller and the coroutine share the Runner,
 * and both onClose and the destructor end the work through its stop.
 */
#include "central/central_store_controller.h"

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/station_identity.h"
#include "app_context.h"
#include "central/central_shipper.h"
#include "controllers/database_controller.h"
#include "measurement_controller.h"
#include "orva_log/logging.h"
#include "orva_ruler_flow.h"
#include "support/software_version.h"
#include "support/yaml.h"

namespace orva {

namespace asio = boost::asio;

namespace {

void log(const std::string& text) { logLine("[CentralStore] " + text); }

}  // namespace

// Shared by the controller and its coroutine, so a coroutine still suspended when the controller
// goes away keeps a live timer, flag and shipper.
struct CentralStoreController::Runner {
  Runner(asio::any_io_executor executor, central::ShipperOptions options)
      : shipper(std::move(options)), timer(std::move(executor)) {}
  // May run twice, from onClose and again from the destructor. Cancelling the timer ends only a
  // pending wait; a coroutine suspended elsewhere learns of the stop from the flag.
  void stop() {
    stopped = true;
    timer.cancel();
    shipper.stop();
  }
  central::CentralShipper shipper;
  asio::steady_timer timer;
  bool stopped = false;
  // The camera model goes with the serial it was asked for: asked again
  // only when another camera is seen.
  std::string modelSerial;
  std::string model;
};

namespace {

// What the stations table shows of this station now.
asio::awaitable<central::StationState> stationState(AppContext& context,
                                                    CentralStoreController::Runner& runner) {
  // Without a measurement controller the defaults stand: no serial, camera and scale both
  // disconnected.
  central::StationState state;
  if (auto measurement = context.registry().findController<MeasurementController>()) {
    state.cameraConnected = measurement->cameraKnown() && !measurement->cameraDown();
    state.cameraSerial = measurement->cameraSerial();
    state.scaleConnected = measurement->isScaleConnected;
  }
  // An answer without a name leaves modelSerial as it was, so the next turn asks again.
  if (state.cameraConnected && state.cameraSerial != runner.modelSerial) {
    const auto info = co_await context.rulerFlow().getCameraInfo();
    const host::Value* name = info ? info->find("name") : nullptr;
    if (name != nullptr && name->is<std::string>()) {
      runner.model = name->get<std::string>();
      runner.modelSerial = state.cameraSerial;
    }
  }
  // Keeps one camera's model from showing under another's serial. With A remembered and B
  // connected but not yet named, the model stays empty; if A merely drops out and its serial is
  // still reported, its model stays.
  if (state.cameraSerial == runner.modelSerial) state.cameraModel = runner.model;
  co_return state;
}

asio::awaitable<void> runCentralStore(AppContext& context,
                                      std::shared_ptr<CentralStoreController::Runner> runner) {
  using namespace std::chrono_literals;
  boost::system::error_code ec;
  // The record store first: its open brings the file to the schema whose
  // marks the shipper reads.
  for (;;) {
    if (runner->stopped) co_return;
    bool open = false;
    try {
      auto store = co_await context.registry().lookupController<DatabaseController>();
      co_await store->database();
      open = true;
    } catch (const std::exception&) {
      // The store logs its own failures; shipping waits for it.
    }
    if (open) break;
    runner->timer.expires_after(2s);
    // A cancelled wait lands in ec instead of throwing; ec is not read, since the flag at the top
    // of the loop decides.
    co_await runner->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // A stop can arrive while the database is opening; starting now would bring the shipper's thread
  // up after its stop.
  if (runner->stopped) co_return;
  runner->shipper.start();
  for (;;) {
    central::StationState state = co_await stationState(context, *runner);
    if (runner->stopped) co_return;
    // Keeps the identity on first use, so that records ship under it even
    // before the first measurement.
    const std::string serial = state.cameraSerial;
    const std::string id = co_await stationIdentity(context, serial);
    // Each co_await above lets the loop run other work, a stop included, so the flag is read again
    // before the shipper is touched.
    if (runner->stopped) co_return;
    runner->shipper.setStationState(std::move(state));
    // Without a name yet (no StationId, no camera seen yet) it looks again
    // soon.
    runner->timer.expires_after(id.empty() ? std::chrono::seconds(2)
                                           : CentralStoreController::kStatePeriod);
    co_await runner->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (runner->stopped) co_return;
  }
}

}  // namespace

CentralStoreController::CentralStoreController(AppContext& context) : context_(context) {}

CentralStoreController::~CentralStoreController() {
  if (runner_) runner_->stop();
}

std::optional<central::CentralSettings> CentralStoreController::settingsOf(AppContext& context) {
  const auto settings = readStationFile(context.stationFile());
  if (!settings) return std::nullopt;
  return central::centralSettingsOf(*settings);
}

bool CentralStoreController::configured(AppContext& context) {
  try {
    return settingsOf(context).has_value();
  } catch (const std::exception&) {
    return true;
  }
}

asio::awaitable<void> CentralStoreController::onInit() {
  std::optional<central::CentralSettings> settings;
  try {
    settings = settingsOf(context_);
  } catch (const std::exception& e) {
    log(std::string("❌ Records are not shipped: ") + e.what());
    throw;
  }
  // runner_ stays null here, which is why onClose and the destructor test it.
  if (!settings) co_return;
  central::ShipperOptions options;
  options.recordFile = context_.programDir() / DatabaseController::kFileName;
  options.stationDir = context_.programDir();
  options.conninfo = settings->conninfo;
  options.images = settings->images;
  options.softwareVersion = kSoftwareVersion;
  log(std::string("Records will be shipped to the central store") +
      (settings->images ? ", with their images" : ", without their images"));
  runner_ = std::make_shared<Runner>(context_.executor(), std::move(options));
  // The coroutine gets its own share of the runner but only a reference to the context, which must
  // outlive it.
  asio::co_spawn(context_.executor(), runCentralStore(context_, runner_),
                 [](std::exception_ptr error) {
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (const std::exception& e) {
                     log(std::string("❌ Shipping stopped: ") + e.what());
                   }
                 });
}

asio::awaitable<void> CentralStoreController::onClose() {
  if (runner_) runner_->stop();
  co_return;
}

}  // namespace orva
