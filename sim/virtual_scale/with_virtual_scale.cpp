// with_virtual_scale [--script FILE] [--device /dev/ttySN] [--frame-log FILE] -- CMD ARGS...
//
// Runs CMD with a platform scale on a real serial device node. The serial
// library only opens names that are serial devices of this machine, so CMD
// runs in a private mount namespace in which such a node (the first
// /dev/ttyS<n> with a /sys/class/tty entry, or --device) is bind-mounted
// over a pseudo-terminal. This program keeps the other end and sends the
// scale's frames there, ten per second, from a script it re-reads whenever
// the file changes (scale_script.h). A preloaded shim answers the
// modem-control requests a pseudo-terminal cannot.
//
// The namespace is this program's own, shared with CMD, so the line can be
// pulled out and a new one plugged in under the same name while CMD runs
// (the script's "unplug"). Under the line lies /dev/null, bound over the
// device first: while no line is plugged in, the name opens as no serial
// line, and the machine's real device never shows through.
//
// CMD gets ORVA_VSCALE_DEVICE (the device name to open) and
// ORVA_VSCALE_SCRIPT (the script; without --script a temporary one, which
// CMD may rewrite and which goes away with this program). With --frame-log
// every write to the line is logged there as "<CLOCK_MONOTONIC ns> <what>",
// as are "unplug", "plug" and "hangup", and CMD gets the file's name in
// ORVA_VSCALE_FRAME_LOG, so it can time what it receives against what was
// sent. The exit status is CMD's; stop signals are passed on to it.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "private_mounts.h"
#include "scale_script.h"

namespace {

using orva::sim::ScalePlayer;
using orva::sim::ScaleScript;

constexpr const char* kSelf = "with_virtual_scale";
constexpr const char* kShim = "libOrvaModemShim.so";
constexpr off_t kMaxScriptBytes = 1 << 20;

int usage() {
  std::fprintf(
      stderr,
      "usage: %s [--script FILE] [--device /dev/ttySN] [--frame-log FILE] -- CMD [ARGS...]\n",
      kSelf);
  return 2;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s: %s\n", kSelf, what.c_str(), std::strerror(errno));
  return 1;
}

int refuse(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", kSelf, what.c_str());
  return 2;
}

bool isCharDevice(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// A name the serial library accepts: /dev/X with a /sys/class/tty/X entry.
bool isSerialDevice(const std::string& path) {
  if (path.rfind("/dev/", 0) != 0) return false;
  const std::string name = path.substr(5);
  struct stat st {};
  return name.find('/') == std::string::npos && isCharDevice(path) &&
         ::stat(("/sys/class/tty/" + name).c_str(), &st) == 0;
}

std::string firstSerialDevice() {
  std::vector<int> numbers;
  if (DIR* dir = ::opendir("/sys/class/tty")) {
    while (const dirent* e = ::readdir(dir)) {
      const char* n = e->d_name;
      if (std::strncmp(n, "ttyS", 4) != 0 || n[4] == '\0') continue;
      char* end = nullptr;
      const long v = std::strtol(n + 4, &end, 10);
      if (*end == '\0' && v >= 0 && v < 10000) numbers.push_back(static_cast<int>(v));
    }
    ::closedir(dir);
  }
  std::sort(numbers.begin(), numbers.end());
  for (const int v : numbers) {
    const std::string path = "/dev/ttyS" + std::to_string(v);
    if (isSerialDevice(path)) return path;
  }
  return {};
}

struct FileStamp {
  ino_t inode = 0;
  off_t size = -1;
  timespec modified{};
  bool operator==(const FileStamp& o) const {
    return inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec;
  }
};

bool readScript(const std::string& path, ScaleScript& script, FileStamp& stamp,
                std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    error = std::string("cannot read ") + path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  stamp = {st.st_ino, st.st_size, st.st_mtim};
  if (st.st_size > kMaxScriptBytes) {
    ::close(fd);
    error = path + ": larger than 1 MiB";
    return false;
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 &&
         static_cast<off_t>(text.size()) <= kMaxScriptBytes) {
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::string why;
  auto parsed = orva::sim::parseScaleScript(text, why);
  if (!parsed) {
    error = path + ": " + why;
    return false;
  }
  script = std::move(*parsed);
  return true;
}

bool statScript(const std::string& path, FileStamp& stamp) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  stamp = {st.st_ino, st.st_size, st.st_mtim};
  return true;
}

int64_t monotonicNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Someone has the line open. Before the first open and after the last close
// the pseudo-terminal reports a hang-up to this side, and bytes written then
// are dropped, as a real line drops what arrives while the port is closed.
bool listening(int master) {
  pollfd p{master, POLLOUT, 0};
  return ::poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) == 0;
}

void appendEnv(const char* name, const std::string& value, char separator) {
  const char* old = std::getenv(name);
  const std::string joined =
      old != nullptr && *old != '\0' ? std::string(old) + separator + value : value;
  ::setenv(name, joined.c_str(), 1);
}

// A fresh line: a pseudo-terminal whose far end has been opened and closed
// once, which puts it in the "nobody listens" state, so nothing piles up
// before the command opens the port. Returns the near end, or -1.
int openLine(std::string& farName) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master < 0) return -1;
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    ::close(master);
    return -1;
  }
  farName = ::ptsname(master);
  const int far = ::open(farName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (far < 0) {
    ::close(master);
    return -1;
  }
  termios raw{};
  if (::tcgetattr(far, &raw) == 0) {
    ::cfmakeraw(&raw);
    ::tcsetattr(far, TCSANOW, &raw);
  }
  ::close(far);
  return master;
}

// Plugs a new line in under `device`; its near end, or -1 (errno set).
int plugLine(const std::string& device) {
  std::string farName;
  const int master = openLine(farName);
  if (master < 0) return -1;
  if (!orva::sim::bindOver(farName, device)) {
    const int saved = errno;
    ::close(master);
    errno = saved;
    return -1;
  }
  return master;
}

// Pulls the line out: the name shows the /dev/null beneath, then the line's
// end hangs up for whoever has it open. In this order, so that a command
// reopening the name on the hang-up finds nothing there at once, never the
// dead line. Lazily, since the command may still hold the old line open.
void unplugLine(int& master, const std::string& device) {
  if (::umount2(device.c_str(), MNT_DETACH) != 0)
    std::fprintf(stderr, "%s: cannot unplug the line from %s: %s\n", kSelf, device.c_str(),
                 std::strerror(errno));
  ::close(master);
  master = -1;
}

void logEvent(FILE* frameLog, const char* what) {
  if (frameLog == nullptr) return;
  std::fprintf(frameLog, "%lld %s\n", static_cast<long long>(monotonicNs()), what);
  std::fflush(frameLog);
}

// In the child: the environment, then CMD.
int runCommand(const std::string& device, const std::string& script, const std::string& frameLog,
               const std::string& shim, const sigset_t& oldMask, char** argv) {
  ::setenv("ORVA_VSCALE_DEVICE", device.c_str(), 1);
  ::setenv("ORVA_VSCALE_SCRIPT", script.c_str(), 1);
  if (!frameLog.empty()) ::setenv("ORVA_VSCALE_FRAME_LOG", frameLog.c_str(), 1);
  appendEnv("LD_PRELOAD", shim, ':');
  // A sanitized CMD insists on its runtime coming first among preloads; the
  // shim only adds ioctl, which still reaches the sanitizer behind it.
  appendEnv("ASAN_OPTIONS", "verify_asan_link_order=0", ':');
  ::sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  return orva::sim::execCommand(kSelf, argv);
}

}  // namespace

int main(int argc, char** argv) {
  std::string scriptPath;
  std::string device;
  std::string frameLogPath;
  const int i = orva::sim::parseOptions(
      argc, argv,
      {{"--script", &scriptPath}, {"--device", &device}, {"--frame-log", &frameLogPath}});
  if (i < 0) return usage();

  const std::string shim = orva::sim::programFolder() + "/" + kShim;
  if (::access(shim.c_str(), R_OK) != 0) return fail("cannot find " + shim);

  if (device.empty()) {
    device = firstSerialDevice();
    if (device.empty())
      return refuse("no /dev/ttyS<n> with a /sys/class/tty entry on this machine");
  } else if (!isSerialDevice(device)) {
    return refuse("'" + device + "' is not a serial device node with a /sys/class/tty entry");
  }

  // The script: the caller's, or a temporary one the command may rewrite.
  bool ownScript = false;
  if (scriptPath.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr ? tmp : "/tmp") + "/orva-vscale-XXXXXX";
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return fail("cannot create a temporary script");
    const bool written = orva::sim::writeAll(fd, "weight 0.00\n");
    ::close(fd);
    if (!written) return fail("cannot write " + tmpl);
    scriptPath = tmpl;
    ownScript = true;
  } else {
    char resolved[PATH_MAX];
    if (::realpath(scriptPath.c_str(), resolved) == nullptr)
      return fail("script '" + scriptPath + "'");
    scriptPath = resolved;
  }
  ScaleScript script;
  FileStamp stamp;
  std::string error;
  if (!readScript(scriptPath, script, stamp, error)) {
    if (ownScript) ::unlink(scriptPath.c_str());
    return refuse(error);
  }
  ScalePlayer player;
  player.load(script);

  FILE* frameLog = nullptr;
  if (!frameLogPath.empty()) {
    frameLog = std::fopen(frameLogPath.c_str(), "we");
    if (frameLog == nullptr) return fail("cannot write the frame log " + frameLogPath);
    char resolved[PATH_MAX];
    if (::realpath(frameLogPath.c_str(), resolved) != nullptr) frameLogPath = resolved;
  }

  // The namespace the command will share, /dev/null at the bottom of the
  // device name, and the line on top unless the script starts unplugged.
  auto giveUp = [&](const std::string& what) {
    const int status = fail(what);
    if (ownScript) ::unlink(scriptPath.c_str());
    return status;
  };
  std::string failedStep;
  if (!orva::sim::enterPrivateMountNamespace(failedStep)) return giveUp(failedStep);
  if (!orva::sim::bindOver("/dev/null", device))
    return giveUp("cannot bind /dev/null over " + device);
  int master = -1;
  if (!player.unplugged()) {
    master = plugLine(device);
    if (master < 0) return giveUp("cannot plug the scale's line in under " + device);
  }
  bool hungUp = false;
  bool plugFailed = false;

  sigset_t handled;
  sigset_t oldMask;
  sigemptyset(&handled);
  for (const int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&handled, s);
  ::sigprocmask(SIG_BLOCK, &handled, &oldMask);

  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return fail("cannot start the command");
  if (child == 0) {
    // The command must not outlive the scale it was given.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    if (master >= 0) ::close(master);
    if (frameLog != nullptr) std::fclose(frameLog);
    ::_exit(runCommand(device, scriptPath, frameLogPath, shim, oldMask, argv + i));
  }

  int status = 0;
  int64_t next = monotonicNs() + orva::sim::kFramePeriodMs * 1'000'000LL;
  for (;;) {
    const int64_t wait = std::max<int64_t>(0, next - monotonicNs());
    const timespec timeout{static_cast<time_t>(wait / 1'000'000'000),
                           static_cast<long>(wait % 1'000'000'000)};
    siginfo_t info{};
    const int sig = ::sigtimedwait(&handled, &info, &timeout);
    if (sig == SIGCHLD) {
      const pid_t done = ::waitpid(child, &status, WNOHANG);
      if (done == child) break;
      continue;
    }
    if (sig > 0) {
      ::kill(child, sig);
      continue;
    }
    if (errno == EINTR) continue;

    // One frame period.
    next += orva::sim::kFramePeriodMs * 1'000'000LL;
    if (next < monotonicNs()) next = monotonicNs() + orva::sim::kFramePeriodMs * 1'000'000LL;
    if (hungUp) continue;
    FileStamp now;
    if (statScript(scriptPath, now) && !(now == stamp)) {
      if (readScript(scriptPath, script, stamp, error)) {
        player.load(script);
      } else {
        // Keep playing the last good script; a half-written file is
        // re-read once it changes again.
        std::fprintf(stderr, "%s: %s (keeping the previous script)\n", kSelf, error.c_str());
      }
    }
    const ScalePlayer::Output out = player.tick();
    if (out.hangup) {
      if (master >= 0) ::close(master);
      master = -1;
      hungUp = true;
      logEvent(frameLog, "hangup");
      continue;
    }
    if (out.unplugged) {
      if (master >= 0) {
        unplugLine(master, device);
        logEvent(frameLog, "unplug");
      }
      continue;
    }
    if (master < 0) {
      master = plugLine(device);
      if (master < 0) {
        // Tried again next period; said once.
        if (!plugFailed) fail("cannot plug the scale's line in under " + device);
        plugFailed = true;
        continue;
      }
      plugFailed = false;
      logEvent(frameLog, "plug");
    }
    if (!out.bytes.empty() && listening(master)) {
      const int64_t sent = monotonicNs();
      const ssize_t n = ::write(master, out.bytes.data(), out.bytes.size());
      if (frameLog != nullptr && n == static_cast<ssize_t>(out.bytes.size())) {
        std::fprintf(frameLog, "%lld %s\n", static_cast<long long>(sent), out.what.c_str());
        std::fflush(frameLog);
      }
    }
  }

  if (frameLog != nullptr) std::fclose(frameLog);
  if (master >= 0) ::close(master);
  if (ownScript) ::unlink(scriptPath.c_str());
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
