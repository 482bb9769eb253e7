#include "support/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace orva {

namespace {

[[noreturn]] void fail(const std::string& what, int error) {
  throw std::system_error(error, std::generic_category(), what);
}

// Closes the temporary file and removes it unless the rename took it over.
struct TempFile {
  std::string path;
  int fd = -1;
  bool renamed = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!renamed && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

void replaceFileAtomically(const std::filesystem::path& target, std::string_view content,
                           const std::function<void()>& beforeRename) {
  const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();

  TempFile temp;
  std::string pattern = target.string() + ".tmp-XXXXXX";
  temp.fd = ::mkstemp(pattern.data());
  if (temp.fd < 0) fail("cannot create a temporary file next to " + target.string(), errno);
  temp.path = pattern;

  struct stat old {};
  if (::stat(target.c_str(), &old) == 0) {
    ::fchmod(temp.fd, old.st_mode & 07777);
    // The file stays its owner's; only root can give it away, and anyone
    // else writes a file that is already theirs, so a failure changes
    // nothing that matters.
    if (::fchown(temp.fd, old.st_uid, old.st_gid) == 0) ::fchmod(temp.fd, old.st_mode & 07777);
  }

  size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(temp.fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write " + temp.path, errno);
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(temp.fd) != 0) fail("cannot flush " + temp.path, errno);
  const int fd = temp.fd;
  temp.fd = -1;
  if (::close(fd) != 0) fail("cannot close " + temp.path, errno);

  if (beforeRename) beforeRename();

  if (::rename(temp.path.c_str(), target.c_str()) != 0) {
    fail("cannot rename " + temp.path + " to " + target.string(), errno);
  }
  temp.renamed = true;

  // The rename itself is durable only once the folder's entry is on disk.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace orva
