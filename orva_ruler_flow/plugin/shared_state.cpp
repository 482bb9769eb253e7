#include "shared_state.h"

#include "plugin_log.h"
#include "protocol.h"

namespace orva_ruler_flow {

namespace {

struct Mailbox {
  std::mutex mutex;
  std::deque<std::string> pending;
};

Mailbox& TheMailbox() {
  static Mailbox mailbox;
  return mailbox;
}

}  // namespace

bool SetCommand(const std::string& command) {
  Mailbox& box = TheMailbox();
  std::lock_guard<std::mutex> lock(box.mutex);
  if (command == protocol::command::kClear) box.pending.clear();
  if (box.pending.size() >= kMailboxCapacity) return false;
  box.pending.push_back(command);
  return true;
}

std::string GetCommand() {
  Mailbox& box = TheMailbox();
  std::string command;
  {
    std::lock_guard<std::mutex> lock(box.mutex);
    if (box.pending.empty()) return {};
    command = std::move(box.pending.front());
    box.pending.pop_front();
  }
  LogLine("GetCommand: " + command);
  return command;
}

void ForgetPendingCommands() {
  Mailbox& box = TheMailbox();
  std::lock_guard<std::mutex> lock(box.mutex);
  box.pending.clear();
}

GuardedSlot<RoiRatios>& RoiRatiosSlot() {
  static GuardedSlot<RoiRatios> slot{RoiRatios{}};
  return slot;
}

GuardedSlot<bool>& ShowRoiSlot() {
  static GuardedSlot<bool> slot{false};
  return slot;
}

GuardedSlot<bool>& MeasShowSlot() {
  static GuardedSlot<bool> slot{false};
  return slot;
}

GuardedSlot<float>& CalibrationHeightSlot() {
  static GuardedSlot<float> slot{0.0f};
  return slot;
}

GuardedSlot<ORVA3DRulerResult>& MeasureResultSlot() {
  static GuardedSlot<ORVA3DRulerResult> slot{ORVA3DRulerResult{}};
  return slot;
}

GuardedSlot<std::string>& LastImageFilenameSlot() {
  static GuardedSlot<std::string> slot{std::string()};
  return slot;
}

}  // namespace orva_ruler_flow
