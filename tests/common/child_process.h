// Runs a program of the station as a child process and reads its console
// line by line, the way an operator's terminal or a supervisor would.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orva::testing {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::string workingDirectory{};             // empty: inherit
    std::map<std::string, std::string> setEnv{};  // added to (or replacing) the inherited environment
    bool pipeStdin = false;
  };

  explicit ChildProcess(Options options);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until a line containing `needle` has been printed (stdout or
  // stderr) after line index `from`; returns its index.
  std::optional<size_t> waitForLine(const std::string& needle, std::chrono::milliseconds limit,
                                    size_t from = 0);
  // Waits until `done` holds for the lines printed so far.
  bool waitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                 std::chrono::milliseconds limit);
  std::vector<std::string> lines() const;
  std::string text() const;

  // False when the text could not be written whole.
  bool writeStdin(const std::string& text);
  void closeStdin();
  void signal(int signalNumber);
  // Exit code, 128 + signal for a signalled child, nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds limit);
  pid_t pid() const { return pid_; }

 private:
  void readLoop(int fd);

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::vector<std::thread> readers_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::optional<int> exitCode_;
  size_t readersAtEnd_ = 0;  // output pipes read to their end
};

// The folder holding the test binary, which is the station folder of the
// build (programs, plugin and libraries side by side).
std::string stationBinDir();

// Copies the station program (or another program of the build that loads
// the plugin, such as ruler_console) with its host, plugin and measuring
// libraries from the build into `folder`: started from there, whatever the
// working directory, the program finds its test_type.yml and creates its
// database and images beside itself.
void copyStationProgram(const std::string& folder,
                        const std::string& program = "orva_ruler_flow_app");

// Standard output of a shell command line (curl and sqlite3 as users run
// them); empty when it could not be started.
std::string shellOutput(const std::string& command);

// A fresh temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace orva::testing
