/* Preloaded into the command that with_virtual_scale runs. The scale's line
 * is a pseudo-terminal, and a pseudo-terminal has no modem-control lines:
 * its TIOCMGET / TIOCMBIS / TIOCMBIC / TIOCMSET answer ENOTTY, which makes
 * the serial library refuse to open it. On that one pseudo-terminal (named
 * by its device number in ORVA_VSCALE_PTY) these requests are answered the
 * way a UART with nothing attached would: the outputs (DTR, RTS) we were
 * told to set read back, no input line is ever asserted. Every other call,
 * and the same requests on any other descriptor, go to the real ioctl. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>

typedef int (*ioctl_fn)(int, unsigned long, ...);

static ioctl_fn real_ioctl;
static dev_t line_device;
static int have_line_device;
static pthread_once_t once = PTHREAD_ONCE_INIT;
static atomic_int output_lines;

static void init(void) {
  real_ioctl = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
  const char* text = getenv("ORVA_VSCALE_PTY");
  if (text != NULL && *text != '\0') {
    char* end = NULL;
    const unsigned long long value = strtoull(text, &end, 10);
    if (end != NULL && *end == '\0') {
      line_device = (dev_t)value;
      have_line_device = 1;
    }
  }
}

static int is_scale_line(int fd) {
  struct stat st;
  return have_line_device && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
         st.st_rdev == line_device;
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
