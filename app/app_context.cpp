/*
 * Sets up the shared context and builds the event hub on the first request for it, from the loop's
 * executor, the ruler flow and the station file's path.
 */
#include "app_context.h"

#include <stdexcept>
#include <utility>

#include "event_manager.h"
#include "orva_base/station_folder.h"

namespace orva {

AppContext::AppContext(boost::asio::io_context& loop, orva_ruler_flow::OrvaRulerFlow& rulerFlow,
                       std::filesystem::path programDir)
    : loop_(loop),
      rulerFlow_(rulerFlow),
      programDir_(std::move(programDir)),
      cameraTurns_(loop.get_executor()) {}

// Callers may still hold shared pointers to the hub, so it is disposed explicitly here.
AppContext::~AppContext() {
  if (eventManager_) eventManager_->dispose();
}

std::filesystem::path AppContext::runningProgramDir() { return stationFolder(); }

std::filesystem::path AppContext::stationFile() const { return programDir_ / "test_type.yml"; }

std::shared_ptr<EventManager> AppContext::eventManager() {
  if (!eventManager_) eventManager_.reset(new EventManager(executor(), rulerFlow_, stationFile()));
  return eventManager_;
}

}  // namespace orva
