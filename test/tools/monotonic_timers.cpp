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
#include <dlfcn.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>

namespace {

constexpr int kTracked = 1 << 16;
// The clock each timerfd was created on, plus one (0: not seen).
std::array<std::atomic<int>, kTracked> clock_of{};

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
