// The application's event hub: it listens to the plugin's event channel,
// sorts every event by its "type" and republishes it on one of three
// streams: calibration heights, measure events as decoded once here (or the
// reason they could not be read) and camera status. A calibration's height
// is written into the station file first (off the loop) and published with
// the outcome, so whoever waits for it can tell a height that was kept from
// one that was not. One per process (the context's), registered
// permanently.
//
// The measure stream has one listener in the station, the measurement
// controller: it adds the weight and hands the complete measurement on
// (MeasurementController::measurements), so nothing downstream depends on
// which listener of this stream hears an event first.
//
// Start: registering the hub runs its onInit, which makes its subscription
// to the plugin's events; nothing else starts it. A hub built but never
// registered listens to nothing.
//
// Thread: the loop thread only; the plugin's events arrive there.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "events.h"
#include "managed_controller.h"
#include "orva_host/value.h"
#include "orva_ruler_flow.h"
#include "support/publisher.h"
#include "support/station_file.h"

namespace orva {

class AppContext;

// A measure event as the hub read it.
using MeasureEventReading = orva_ruler_flow::Decoded<orva_ruler_flow::MeasureEvent>;

// A calibration as the hub publishes it.
struct CalibrationResult {
  // The camera's height; negative when the calibration failed or its event
  // carried no height (-1.0), and then nothing was written.
  double height = -1.0;
  // Set when the height could not be written into the station file that
  // exists: why (the file is as it was). Unset when it was written, when
  // there is no station file (none is created), and for a failed one.
  std::optional<std::string> notSaved;
};

class EventManager : public ManagedController, public std::enable_shared_from_this<EventManager> {
 public:
  // Registers the context's one hub permanently in its registry (logs when
  // it is there already). `register` itself is a reserved word in C++.
  static boost::asio::awaitable<void> registerSingleton(AppContext& context);

  Publisher<CalibrationResult>& calibrationStream() { return _calibrationPublisher; }
  Publisher<MeasureEventReading>& measurementStream() { return _measurementPublisher; }
  Publisher<host::ValueMap>& cameraStatusStream() { return _cameraStatusPublisher; }

  // Whether the hub's subscription to the plugin's events is live: made,
  // and since then neither disposed, refused by the host (no plugin), taken
  // over by a newer listener of the channel, nor ended by a host shut down.
  bool hasEventSubscription() const;

  // Drops the current subscription and subscribes again.
  void reconnectEventStream();

  // Writes `height` as "CalibrationHeight" into the station file, if one
  // exists, on the off-loop worker. Never throws: failures are logged and
  // returned, and the file is then left as it was.
  boost::asio::awaitable<StationFileWrite> saveCalibrationHeight(double height);

  // Ends the subscription; the three streams publish nothing more.
  void dispose();

  boost::asio::awaitable<void> onInit() override;
  boost::asio::awaitable<void> onClose() override;

  ~EventManager() override;

 private:
  friend class AppContext;
  // Private like the singleton's constructor; the context builds it.
  EventManager(boost::asio::any_io_executor executor, orva_ruler_flow::OrvaRulerFlow& rulerFlow,
               std::filesystem::path stationFile);

  void _initEventSubscription();
  void _handleEvent(const host::Value& event);
  void _handleCalibration(const host::ValueMap& event);
  void _handleMeasure(const host::ValueMap& event);
  void _handleCameraStatus(const host::ValueMap& event);
  void _publishCalibration(CalibrationResult result);
  boost::asio::awaitable<void> _saveAndPublish(double height);

  boost::asio::any_io_executor _executor;
  orva_ruler_flow::OrvaRulerFlow& _rulerFlow;
  std::filesystem::path _stationFile;
  bool _disposed = false;

  std::optional<orva_ruler_flow::EventStream::Subscription> _eventSubscription;
  Publisher<CalibrationResult> _calibrationPublisher;
  Publisher<MeasureEventReading> _measurementPublisher;
  Publisher<host::ValueMap> _cameraStatusPublisher;
};

}  // namespace orva
