// Preloaded in front of libfaketime by the black-box tests that fake the
// wall clock. libfaketime shifts the absolute deadline of every timerfd by
// the faked offset, those of the monotonic clocks included (whatever
// FAKETIME_DONT_FAKE_MONOTONIC says). Asio arms its reactor's
// CLOCK_MONOTONIC timerfd for a timer due now as an absolute 1 ns: with a
// clock behind, that deadline moves hours into the future (on a machine up
// for less than the offset); with a clock ahead, it turns negative and the
// kernel refuses it. Either way the reactor (mirvakd's, or the FoundationDB
// client's) can sleep through due work. Here the timerfds of the monotonic
// clocks go to the kernel unchanged; the others are handed on.
//
// Reads of the monotonic clocks, which FAKETIME_DONT_FAKE_MONOTONIC leaves
// unfaked anyway, go to the kernel here too, without entering libfaketime.
// jemalloc (mirvakd's allocator) reads the monotonic clock while it sets
// itself up, on the first allocation of the process; when that allocation
// is libfaketime's own, made while libfaketime sets itself up, the clock
// read re-entered libfaketime before it was ready, which it cannot recover
// from, and the daemon never started. For the same reason a condition
// variable made with the default attributes (as jemalloc makes its own
// while it sets itself up) is initialised here as the C library would,
// without entering libfaketime, which records it as one on the real-time
// clock, the default, anyway: libfaketime's first call allocates, and an
// allocation while jemalloc sets itself up waits for jemalloc forever.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <atomic>

namespace {

constexpr int kTracked = 1 << 16;
// The clock each timerfd was created on, plus one (0: not seen).
std::array<std::atomic<int>, kTracked> clock_of{};

bool monotonic_clock(clockid_t c) {
  return c == CLOCK_MONOTONIC || c == CLOCK_MONOTONIC_RAW || c == CLOCK_MONOTONIC_COARSE || c == CLOCK_BOOTTIME;
}

bool monotonic(int fd) {
  if (fd < 0 || fd >= kTracked) return false;
  const int c = clock_of[static_cast<std::size_t>(fd)].load(std::memory_order_relaxed) - 1;
  return c == CLOCK_MONOTONIC || c == CLOCK_BOOTTIME;
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int timerfd_create(int clockid, int flags) {
  using Create = int (*)(int, int);
  static const Create real = next<Create>("timerfd_create");
  const int fd = real != nullptr ? real(clockid, flags)
                                 : static_cast<int>(syscall(SYS_timerfd_create, clockid, flags));
  if (fd >= 0 && fd < kTracked) clock_of[static_cast<std::size_t>(fd)].store(clockid + 1, std::memory_order_relaxed);
  return fd;
}

extern "C" int timerfd_settime(int fd, int flags, const struct itimerspec* value, struct itimerspec* old) {
  if (monotonic(fd)) return static_cast<int>(syscall(SYS_timerfd_settime, fd, flags, value, old));
  using Set = int (*)(int, int, const struct itimerspec*, struct itimerspec*);
  static const Set real = next<Set>("timerfd_settime");
  if (real != nullptr) return real(fd, flags, value, old);
  return static_cast<int>(syscall(SYS_timerfd_settime, fd, flags, value, old));
}

extern "C" int timerfd_gettime(int fd, struct itimerspec* value) {
  if (monotonic(fd)) return static_cast<int>(syscall(SYS_timerfd_gettime, fd, value));
  using Get = int (*)(int, struct itimerspec*);
  static const Get real = next<Get>("timerfd_gettime");
  if (real != nullptr) return real(fd, value);
  return static_cast<int>(syscall(SYS_timerfd_gettime, fd, value));
}

extern "C" int clock_gettime(clockid_t clockid, struct timespec* tp) {
  if (monotonic_clock(clockid)) return static_cast<int>(syscall(SYS_clock_gettime, clockid, tp));
  using Get = int (*)(clockid_t, struct timespec*);
  static const Get real = next<Get>("clock_gettime");
  if (real != nullptr) return real(clockid, tp);
  return static_cast<int>(syscall(SYS_clock_gettime, clockid, tp));
}

extern "C" int pthread_cond_init(pthread_cond_t* cond, const pthread_condattr_t* attr) {
  if (attr == nullptr) {
    *cond = PTHREAD_COND_INITIALIZER;
    return 0;
  }
  using Init = int (*)(pthread_cond_t*, const pthread_condattr_t*);
  static const Init real = reinterpret_cast<Init>(dlvsym(RTLD_NEXT, "pthread_cond_init", "GLIBC_2.3.2"));
  return real != nullptr ? real(cond, attr) : EINVAL;
}
