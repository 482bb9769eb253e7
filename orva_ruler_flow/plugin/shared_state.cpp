/*
 * A bounded first-in, first-out mailbox: SetCommand appends at the back and GetCommand takes from
 * the front, under one mutex.
 */
#include "shared_state.h"

#include "plugin_log.h"
#include "protocol.h"

namespace orva_ruler_flow {

bool SharedState::SetCommand(const std::string& command) {
  std::lock_guard<std::mutex> lock(mailbox_mutex_);
  if (command == protocol::command::kClear) pending_commands_.clear();
  // "Clear" has just emptied the queue, so it is never refused here.
  if (pending_commands_.size() >= kMailboxCapacity) return false;
  pending_commands_.push_back(command);
  return true;
}

std::string SharedState::GetCommand() {
  std::string command;
  {
    std::lock_guard<std::mutex> lock(mailbox_mutex_);
    if (pending_commands_.empty()) return {};
    command = std::move(pending_commands_.front());
    pending_commands_.pop_front();
  }
  // The mutex is already released, so logging does not hold up SetCommand.
  LogLine("GetCommand: " + command);
  return command;
}

}  // namespace orva_ruler_flow
