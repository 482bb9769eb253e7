/*
 * Runs a program as a child in its own process group and gathers what it prints. Two reader
 * threads, one for standard output and one for standard error, split the bytes into lines and
 * append them to one shared list under mutex_. The waiting methods sleep on changed_ and look at
 * that list again whenever a reader adds to it. wait() collects the exit status once and keeps it,
 * and the destructor uses that to decide whether anything is left to kill. Small helpers for
 * folders, program copies and shell output follow.
 */
#include "child_process.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace orva::testing {

ChildProcess::ChildProcess(Options options) {
  int out[2], err[2], in[2] = {-1, -1};
  // O_CLOEXEC keeps these ends out of other programs started meanwhile; a stray copy of a write
  // end would stop a reader from ever seeing the end of its pipe. The dup2 copies made in the
  // child lack the flag and so survive execve.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  if (options.pipeStdin && pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Applied after the inherited variables, so an entry here replaces one of the same name.
  for (const auto& [k, v] : options.setEnv) env[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // These arrays point into envStrings and options.argv, which must not change from here on.
  // Everything that allocates is done before fork, because a child forked from a threaded process
  // may be left with a locked allocator.
  std::vector<char*> envp, argv;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : options.argv) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The new group takes the child's own pid as its id, so the destructor can reach the programs
    // it starts as well.
    setpgid(0, 0);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    if (options.pipeStdin) {
      dup2(in[0], STDIN_FILENO);
    } else {
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, STDIN_FILENO);
    }
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0)
      _exit(126);
    // There is no PATH search, so argv[0] must be a path; a relative one is resolved after the
    // change of folder. execve returns only on failure, and _exit then leaves without running the
    // parent's exit handlers or flushing its copied buffers.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent has to drop its write ends, or the readers would wait for an end of file that
  // cannot come.
  close(out[1]);
  close(err[1]);
  if (options.pipeStdin) {
    close(in[0]);
    stdinFd_ = in[1];
  }
  readers_.emplace_back([this, fd = out[0]] { readLoop(fd); });
  readers_.emplace_back([this, fd = err[0]] { readLoop(fd); });
}

ChildProcess::~ChildProcess() {
  closeStdin();
  // Once the exit status has been collected the pid may be reused, so nothing is killed then. The
  // second kill covers a child that has not yet reached setpgid, when its group does not exist.
  if (!exitCode_) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  for (auto& t : readers_) t.join();
}

void ChildProcess::readLoop(int fd) {
  std::string partial;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    size_t nl;
    // An unfinished line stays in partial for the next read: "ab\ncd" followed by "e\n" gives "ab"
    // and "cde". Each reader has its own partial, so the two streams mix only by whole lines.
    while ((nl = partial.find('\n')) != std::string::npos) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
      changed_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!partial.empty()) lines_.push_back(partial);
  // Counted after the last unfinished line is stored, so wait() finds the output complete when
  // both readers have arrived here.
  ++readersAtEnd_;
  changed_.notify_all();
  close(fd);
}

std::optional<size_t> ChildProcess::waitForLine(const std::string& needle,
                                                std::chrono::milliseconds limit, size_t from) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<size_t> found;
  // The list is searched before sleeping, so a line printed earlier is found at once. To look for
  // a later match, pass the returned index plus one as `from`; a timeout gives nullopt.
  changed_.wait_for(lock, limit, [&] {
    for (size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].find(needle) != std::string::npos) {
        found = i;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool ChildProcess::waitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                             std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // `done` runs with mutex_ held, so it must use the list it is given; calling lines() or text()
  // from it would deadlock.
  return changed_.wait_for(lock, limit, [&] { return done(lines_); });
}

std::vector<std::string> ChildProcess::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::string ChildProcess::text() const {
  std::string all;
  // Works on the copy made by lines(), so the readers are not held up. A last line that came
  // without a newline gets one here.
  for (const auto& l : lines()) all += l + "\n";
  return all;
}

bool ChildProcess::writeStdin(const std::string& text) {
  if (stdinFd_ < 0) return false;
  const char* p = text.data();
  size_t left = text.size();
  // A pipe may take only part of the text, and write blocks while the pipe is full until the child
  // reads.
  while (left > 0) {
    ssize_t n = write(stdinFd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void ChildProcess::closeStdin() {
  if (stdinFd_ >= 0) close(stdinFd_);
  // The reset makes a second call, such as the destructor's, do nothing, and makes writeStdin()
  // return false from now on.
  stdinFd_ = -1;
}

// Reaches the child alone, not its group as the destructor's kill does.
void ChildProcess::signal(int signalNumber) { kill(pid_, signalNumber); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (exitCode_) return exitCode_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Death by a signal is reported the way a shell does: SIGKILL, number 9, gives 137. The
      // result is stored because waitpid can collect a child only once.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // What the process wrote last may still sit in the pipes: a caller
      // reads text() right after this. A child of its own that keeps a pipe
      // open must not hold the caller for long.
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(2),
                        [&] { return readersAtEnd_ == readers_.size(); });
      return exitCode_;
    }
    // Tested after waitpid, so a limit of zero still checks the child once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string stationBinDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  // readlink writes no terminating zero, which is why one byte of the buffer was held back above.
  buf[n] = 0;
  return std::filesystem::path(buf).parent_path().string();
}

void copyStationProgram(const std::string& folder, const std::string& program) {
  const std::string from = stationBinDir();
  for (const std::string& f : {program, std::string("liborva_host.so"),
                               std::string("liborva_ruler_flow_plugin.so"),
                               std::string("libORVA3DRuler.so")})
    std::filesystem::copy_file(from + "/" + f, folder + "/" + f);
}

// An empty result can mean either no output or a command that could not be started.
std::string shellOutput(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  ::pclose(pipe);
  return out;
}

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "orva_e2e_XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so the real name is known only after this
  // call.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports a failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace orva::testing
