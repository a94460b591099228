// Memory a piece of work costs, measured in a child process so that nothing
// the test process did before raises the figure: the child prepares its
// inputs, notes its peak resident memory, does the work and reports what
// the work added to that peak, with a few numbers of its own.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <optional>

namespace dravik::test {

/// What the work reported: the kB it added to the child's peak resident
/// memory, and the values it returned (its verdict, sizes it measured).
struct ChildPeak {
  long extra_kib = -1;
  std::array<long, 3> values{};
};

/// The peak resident memory of this process so far, in kB.
inline long peak_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

/// Runs `prepare` in a forked child, then the work it returns, and reports
/// what the work added to the child's peak; nullopt when the child could
/// not report. Skip it under AddressSanitizer, whose allocator keeps what
/// is freed.
inline std::optional<ChildPeak> peak_in_child(
    const std::function<std::function<std::array<long, 3>()>()>& prepare) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    auto work = prepare();
    ChildPeak out;
    const long before = peak_kib();
    out.values = work();
    out.extra_kib = peak_kib() - before;
    ::_exit(::write(fds[1], &out, sizeof out) == static_cast<ssize_t>(sizeof out) ? 0 : 1);
  }
  ::close(fds[1]);
  ChildPeak out;
  bool read = false;
  if (child > 0) {
    read = ::read(fds[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  ::close(fds[0]);
  if (!read) return std::nullopt;
  return out;
}

}  // namespace dravik::test
