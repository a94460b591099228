#include <malloc.h>

#include "app/startup.h"

int main(int argc, char** argv) {
  // Batch bodies, their compact form and the parser's buffers are megabytes
  // each, allocated and freed on several threads. Above glibc's adaptive
  // threshold they would be carved from per-thread heaps that fragment and
  // never shrink over a long run; a fixed threshold maps each one on its own
  // and gives it back to the system when freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  return dravik::run_process(argc, argv);
}
