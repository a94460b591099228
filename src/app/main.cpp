#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>

#include "app/startup.h"

namespace {

// Run logs are open only while their database is backed up, so a run needs
// descriptors by its concurrency and workers, not by the cluster's size;
// the hard limit is still ours to use, as head-room for connections and
// object files beyond the customary soft limit of 1024.
void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// A descriptor among 0, 1 and 2 that the parent left closed would be the
// next one handed out, to a socket or an object file, and log lines and
// error texts would then be written into it. /dev/null takes each such
// number first; open always returns the lowest free one.
bool reserve_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", O_RDWR);
    if (opened != fd) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing can be reported safely without them, so there is no message.
  if (!reserve_standard_descriptors()) return EXIT_FAILURE;
  // Batch bodies, their compact form and the parser's buffers are megabytes
  // each, allocated and freed on several threads. Above glibc's adaptive
  // threshold they would be carved from per-thread heaps that fragment and
  // never shrink over a long run; a fixed threshold maps each one on its own
  // and gives it back to the system when freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  raise_open_file_limit();
  return dravik::run_process(argc, argv);
}
