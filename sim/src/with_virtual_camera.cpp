// with_virtual_camera [--drivers DIR] -- CMD ARGS...
//
// Runs CMD in a private mount namespace in which OpenNI2's configuration file
// names DIR (by default the OpenNI2/Drivers folder beside this program) as its
// driver folder. OpenNI2 reads that file from one fixed system path only, so
// this is how a test or a demo gets the virtual camera without changing the
// machine: other processes keep seeing the real file.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "private_mounts.h"

namespace {

using orva::sim::writeAll;

constexpr const char* kIniPath = "/etc/openni2/OpenNI.ini";
constexpr const char* kIniDir = "/etc/openni2";

int usage() {
  std::fprintf(stderr, "usage: with_virtual_camera [--drivers DIR] -- CMD [ARGS...]\n");
  return 2;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "with_virtual_camera: %s: %s\n", what.c_str(), std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string drivers;
  const int i = orva::sim::parseOptions(argc, argv, {{"--drivers", &drivers}});
  if (i < 0) return usage();

  if (drivers.empty()) {
    const std::string dir = orva::sim::programFolder();
    if (dir.empty()) return fail("cannot find this program's folder");
    drivers = dir + "/OpenNI2/Drivers";
  }
  char resolved[PATH_MAX];
  if (!::realpath(drivers.c_str(), resolved)) return fail("driver folder '" + drivers + "'");
  drivers = resolved;

  struct stat st {};
  const bool iniExists = ::stat(kIniPath, &st) == 0 && S_ISREG(st.st_mode);
  if (!iniExists && !(::stat(kIniDir, &st) == 0 && S_ISDIR(st.st_mode))) {
    errno = ENOENT;
    return fail(std::string("OpenNI2 is not installed (no ") + kIniDir + ")");
  }

  std::string failedStep;
  if (!orva::sim::enterPrivateMountNamespace(failedStep)) return fail(failedStep);

  const std::string ini =
      "[Log]\nVerbosity=3\nLogToConsole=0\nLogToFile=0\n\n[Device]\n\n[Drivers]\nRepository=" +
      drivers + "\n";
  if (iniExists) {
    // A bind mount keeps the inode alive, so the temporary file can go at once.
    std::string tmpl =
        (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : std::string("/tmp")) +
        "/orva-openni-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return fail("cannot create a temporary file in " + tmpl);
    const bool written = writeAll(fd, ini) && ::fchmod(fd, 0644) == 0;
    ::close(fd);
    if (!written) {
      ::unlink(name.data());
      return fail("cannot write the OpenNI2 configuration");
    }
    const bool bound = orva::sim::bindOver(name.data(), kIniPath);
    ::unlink(name.data());
    if (!bound) return fail(std::string("cannot bind the configuration over ") + kIniPath);
  } else {
    // No file to cover: give the folder a private, empty filesystem instead.
    if (::mount("tmpfs", kIniDir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
      return fail(std::string("cannot mount a private ") + kIniDir);
    }
    const int fd = ::open(kIniPath, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || !writeAll(fd, ini) || ::close(fd) != 0)
      return fail("cannot write the OpenNI2 configuration");
  }

  return orva::sim::execCommand("with_virtual_camera", argv + i);
}
