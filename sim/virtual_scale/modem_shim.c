/* Preloaded into the command that with_virtual_scale runs. The scale's line
 * is a pseudo-terminal, and a pseudo-terminal has no modem-control lines:
 * its TIOCMGET / TIOCMBIS / TIOCMBIC / TIOCMSET answer ENOTTY, which makes
 * the serial library refuse to open it. On the pseudo-terminal that is the
 * scale's line at the time of the call (the one the device named by
 * ORVA_VSCALE_DEVICE is now; a line plugged in later is a new one) these
 * requests are answered the way a UART with nothing attached would: the
 * outputs (DTR, RTS) we were told to set read back, no input line is ever
 * asserted. Every other call, and the same requests on any other
 * descriptor, go to the real ioctl. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

typedef int (*ioctl_fn)(int, unsigned long, ...);

static ioctl_fn real_ioctl;
static const char* line_path;
static pthread_once_t once = PTHREAD_ONCE_INIT;
static atomic_int output_lines;

static void init(void) {
  real_ioctl = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
  const char* text = getenv("ORVA_VSCALE_DEVICE");
  /* A copy: the command may change its environment later. */
  if (text != NULL && *text != '\0') line_path = strdup(text);
}

/* Unix98 pseudo-terminal far ends have majors 136 to 143. */
static int is_pty_far_end(const struct stat* st) {
  return S_ISCHR(st->st_mode) && major(st->st_rdev) >= 136 && major(st->st_rdev) <= 143;
}

static int is_scale_line(int fd) {
  struct stat st;
  struct stat line;
  return line_path != NULL && fstat(fd, &st) == 0 && is_pty_far_end(&st) &&
         stat(line_path, &line) == 0 && is_pty_far_end(&line) && st.st_rdev == line.st_rdev;
}

int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  pthread_once(&once, init);

  if ((request == TIOCMGET || request == TIOCMBIS || request == TIOCMBIC || request == TIOCMSET) &&
      is_scale_line(fd)) {
    int* bits = (int*)arg;
    if (bits == NULL) {
      errno = EFAULT;
      return -1;
    }
    const int outputs = TIOCM_DTR | TIOCM_RTS;
    switch (request) {
      case TIOCMGET: *bits = atomic_load(&output_lines); break;
      case TIOCMBIS: atomic_fetch_or(&output_lines, *bits & outputs); break;
      case TIOCMBIC: atomic_fetch_and(&output_lines, ~(*bits & outputs)); break;
      default: atomic_store(&output_lines, *bits & outputs); break;
    }
    return 0;
  }
  if (real_ioctl == NULL) {
    errno = ENOSYS;
    return -1;
  }
  return real_ioctl(fd, request, arg);
}
