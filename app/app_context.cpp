#include "app_context.h"

#include <stdexcept>
#include <utility>

#include "event_manager.h"

namespace orva {

namespace {
AppContext* g_current = nullptr;
}

AppContext::AppContext(boost::asio::io_context& loop, orva_ruler_flow::OrvaRulerFlow& rulerFlow,
                       std::filesystem::path programDir)
    : loop_(loop), rulerFlow_(rulerFlow), programDir_(std::move(programDir)), previous_(g_current) {
  g_current = this;
}

AppContext::~AppContext() {
  if (eventManager_) eventManager_->dispose();
  g_current = previous_;
}

AppContext& AppContext::current() {
  if (!g_current) throw std::logic_error("no application context exists");
  return *g_current;
}

std::filesystem::path AppContext::runningProgramDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

std::filesystem::path AppContext::stationFile() const { return programDir_ / "test_type.yml"; }

std::shared_ptr<EventManager> AppContext::eventManager() {
  if (!eventManager_)
    eventManager_.reset(new EventManager(executor(), rulerFlow_, stationFile(), *this));
  return eventManager_;
}

}  // namespace orva
