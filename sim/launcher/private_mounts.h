// What the simulator launchers share: a command gets a private view of a few
// system paths (a configuration file, a serial device node) by running in a
// mount namespace of its own, so the machine and every other process keep
// seeing the real ones and nothing is left behind when the command ends.
#pragma once

#include <map>
#include <string>

namespace orva::sim {

// Reads "--name VALUE" options up to "--" into `options` (name -> where the
// value goes). Returns the index of the command after "--", or -1 for an
// unknown option, a missing value or no command.
int parseOptions(int argc, char** argv, const std::map<std::string, std::string*>& options);

// Writes the whole text; false on an error other than an interruption.
bool writeAll(int fd, const std::string& text);

// The folder holding the running program ("" when it cannot be read).
std::string programFolder();

// Moves the calling process into a new mount namespace whose mounts do not
// propagate back. As root a plain mount namespace; otherwise a user
// namespace in which we are root, where the kernel allows that. False with
// errno set when neither works; `what` then says which step failed.
bool enterPrivateMountNamespace(std::string& what);

// Binds `source` (a file or a device node) over the existing `target`.
bool bindOver(const std::string& source, const std::string& target);

// Replaces the process with argv[0] searched on PATH; on failure prints
// "<launcher>: cannot run '<cmd>': <reason>" and returns 127, the shell's
// status for a command that cannot be run.
int execCommand(const char* launcher, char** argv);

}  // namespace orva::sim
