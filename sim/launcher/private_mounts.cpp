/*
 * Builds the steps by which a launcher runs a command over substituted files: options are parsed,
 * the process moves into its own mount namespace, files are bound over their targets, and exec
 * replaces the process. The order matters, because a bind made before the namespace switch would
 * land in the caller's original namespace. The namespace survives exec, so the command inherits
 * the binds.
 */
#include "private_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace orva::sim {

namespace {

bool writeFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = writeAll(fd, text);
  return ::close(fd) == 0 && ok;
}

// Without root, a user namespace in which we are root still allows a private
// mount namespace on kernels that permit unprivileged user namespaces.
bool enterUserNamespace() {
  // Read before unshare: until the maps are written, the new namespace reports the overflow ids
  // instead.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  // An unprivileged process must deny setgroups before the kernel accepts its gid_map. For uid
  // 1000 the map "0 1000 1" makes that one user root inside.
  return writeFile("/proc/self/setgroups", "deny") &&
         writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

}  // namespace

int parseOptions(int argc, char** argv, const std::map<std::string, std::string*>& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // For "prog --a x -- cmd" this returns 4, the index of cmd.
    if (a == "--") return i + 1 < argc ? i + 1 : -1;
    const auto option = options.find(a);
    if (option == options.end() || i + 1 >= argc) return -1;
    *option->second = argv[++i];
  }
  return -1;
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may be partial, so the next one resumes after the bytes already taken.
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string programFolder() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  std::string dir(self, static_cast<size_t>(n));
  // "/opt/sim/run" becomes "/opt/sim", without a trailing slash.
  dir.resize(dir.rfind('/'));
  return dir;
}

bool enterPrivateMountNamespace(std::string& what) {
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNS) != 0) {
      what = "cannot create a private mount namespace";
      return false;
    }
  } else if (!enterUserNamespace()) {
    what = "cannot create a private mount namespace (run as root)";
    return false;
  }
  // Nothing mounted from here on may leak back into the machine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    what = "cannot make mounts private";
    return false;
  }
  return true;
}

bool bindOver(const std::string& source, const std::string& target) {
  return ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

int execCommand(const char* launcher, char** argv) {
  ::execvp(argv[0], argv);
  // Reached only when execvp fails, since success never returns.
  std::fprintf(stderr, "%s: cannot run '%s': %s\n", launcher, argv[0], std::strerror(errno));
  return 127;
}

}  // namespace orva::sim
