#include "util/failure.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/stacktrace.hpp>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <typeinfo>

#include "util/paths.h"
#include "util/time.h"

namespace tolvane::failure {

std::string BuildGit = "undefined";
std::string BuildDate = "undefined";

namespace {

// The stack of the most recent throw on this thread, captured when the
// exception is thrown so that the dump shows where the fault happened rather
// than where the guard caught it. Raw addresses only: no allocation.
constexpr int kMaxFrames = 64;
struct ThrowTrace {
  const std::type_info* type = nullptr;
  void* frames[kMaxFrames];
  int count = 0;
};
thread_local ThrowTrace lastThrow;

std::string describeFault(const std::exception_ptr& fault) {
  try {
    if (fault) std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    if (const std::type_info* t = abi::__cxa_current_exception_type()) {
      int status = 0;
      char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
      std::string out = status == 0 && name ? name : t->name();
      std::free(name);
      return "exception of type " + out;
    }
  }
  return "unknown fault";
}

// The stack of the fault being handled: the one captured at its throw when
// the types agree, otherwise the handler's own stack.
std::string faultStack() {
  std::ostringstream out;
  const std::type_info* current = abi::__cxa_current_exception_type();
  if (current && lastThrow.type && *current == *lastThrow.type && lastThrow.count > 0) {
    std::vector<boost::stacktrace::frame> frames;
    // Skip the frame of the throw hook itself.
    for (int i = 1; i < lastThrow.count; ++i) {
      frames.emplace_back(
          reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(lastThrow.frames[i]));
    }
    for (size_t i = 0; i < frames.size(); ++i) {
      out << (i < 10 ? " " : "") << i << "# " << frames[i] << "\n";
    }
  } else {
    out << boost::stacktrace::stacktrace();
  }
  return out.str();
}

}  // namespace

std::string fileName(std::string_view prefix, Time at, Zone zone) {
  // The 24-hour clock: two faults 12 hours apart get two files.
  return fmt::format("tolvane_{}_{}.txt", prefix.empty() ? "unknown" : prefix, fileStamp(at, zone));
}

void WriteFile(std::string_view prefix, std::string_view body) {
  const std::string name = fileName(prefix, Time::now(), Zone::Local);
  std::filesystem::path path = name;
  if (auto dir = exeDir()) path = *dir / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
}

std::string PanicText(std::string_view fault, std::string_view stack) {
  const std::string eq(35, '='), dash(35, '-');
  std::string t;
  t += eq + "\nPANIC\n" + dash + "\n";
  t += "Build: " + BuildGit + "\n";
  t += "Date:  " + BuildDate + "\n";
  t += dash + "\n";
  t.append(fault).append("\n");
  t += eq + "\n\n" + eq + "\nSTACK\n" + eq + "\n";
  t.append(stack);
  return t;
}

void HandlePanic(std::exception_ptr fault) {
  std::string what, stack;
  try {
    what = describeFault(fault);
    stack = faultStack();
  } catch (...) {
    // Out of memory while describing the fault: dump what we have.
  }
  const std::string text = PanicText(what, stack);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  WriteFile("panic", text);
}

// ---- Fatal signals ----
//
// The handler may only use async-signal-safe calls: everything it needs (the
// folder, the build identity, the zone offset) is prepared at installation,
// and the text is assembled in fixed buffers.

namespace {

char sigDir[4096];
char sigBuild[512];
long sigGmtOffset = 0;

void putStr(int fd, const char* s) {
  size_t n = std::strlen(s);
  while (n > 0) {
    const ssize_t w = ::write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

// Appends the decimal digits of v, zero-padded to width, at p.
char* putNum(char* p, long v, int width) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && n < 20);
  while (n < width) tmp[n++] = '0';
  while (n > 0) *p++ = tmp[--n];
  return p;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV: segmentation violation";
    case SIGBUS:
      return "SIGBUS: bus error";
    case SIGFPE:
      return "SIGFPE: floating-point exception";
    case SIGILL:
      return "SIGILL: illegal instruction";
    case SIGABRT:
      return "SIGABRT: abort";
    default:
      return "fatal signal";
  }
}

// Civil date from days since the epoch (H. Hinnant's algorithm); no locks.
void civil(long days, long& y, long& m, long& d) {
  days += 719468;
  const long era = (days >= 0 ? days : days - 146096) / 146097;
  const long doe = days - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

void fatalSignalHandler(int sig, siginfo_t*, void*) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const long local = ts.tv_sec + sigGmtOffset;
  long days = local / 86400, secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  long y, mo, d;
  civil(days, y, mo, d);
  const long hour = secs / 3600;

  char path[4300];
  char* p = path;
  for (const char* s = sigDir; *s;) *p++ = *s++;
  for (const char* s = "tolvane_fatal_"; *s;) *p++ = *s++;
  p = putNum(p, y, 4);
  p = putNum(p, mo, 2);
  p = putNum(p, d, 2);
  *p++ = '_';
  p = putNum(p, hour, 2);
  p = putNum(p, (secs / 60) % 60, 2);
  p = putNum(p, secs % 60, 2);
  for (const char* s = ".txt"; *s;) *p++ = *s++;
  *p = '\0';

  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  for (int out : {fd, STDOUT_FILENO}) {
    if (out < 0) continue;
    putStr(out,
           "===================================\nPANIC\n-----------------------------------\n");
    putStr(out, sigBuild);
    putStr(out, "-----------------------------------\n");
    putStr(out, signalName(sig));
    putStr(out,
           "\n===================================\n\n===================================\nSTACK\n"
           "===================================\n");
    ::backtrace_symbols_fd(frames, count, out);
  }
  if (fd >= 0) ::close(fd);
  // Default action again (SA_RESETHAND): re-raise so the process ends as it
  // would have, with its core dump and exit status.
  ::raise(sig);
}

// The alternate signal stack of one thread. A stack that was there before
// (a sanitizer's) is put back when the thread ends, so its owner frees it.
struct ThreadAltStack {
  void* mem = nullptr;
  size_t size = 0;
  stack_t previous{};
  ~ThreadAltStack() {
    if (mem == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack((previous.ss_flags & SS_DISABLE) ? &off : &previous, nullptr);
    ::munmap(mem, size);
  }
};
thread_local ThreadAltStack threadAltStack;

}  // namespace

void ensureAltSignalStack() {
  ThreadAltStack& t = threadAltStack;
  if (t.mem != nullptr) return;
  // Room for the handler's frames, backtrace() and backtrace_symbols_fd().
  const size_t size = std::max<size_t>(64 * 1024, 4 * static_cast<size_t>(SIGSTKSZ));
  void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = size;
  if (::sigaltstack(&ss, &t.previous) != 0) {
    ::munmap(mem, size);
    return;
  }
  t.mem = mem;
  t.size = size;
}

bool hasOwnAltSignalStack() {
  stack_t cur{};
  if (threadAltStack.mem == nullptr || ::sigaltstack(nullptr, &cur) != 0) return false;
  return !(cur.ss_flags & SS_DISABLE) && cur.ss_sp == threadAltStack.mem;
}

void InstallFatalSignalHandler() {
  std::string dir;
  if (auto d = exeDir()) dir = d->string() + "/";
  std::snprintf(sigDir, sizeof sigDir, "%s", dir.c_str());
  std::snprintf(sigBuild, sizeof sigBuild, "Build: %s\nDate:  %s\n", BuildGit.c_str(),
                BuildDate.c_str());
  const time_t now = std::time(nullptr);
  tm lt{};
  ::localtime_r(&now, &lt);
  sigGmtOffset = lt.tm_gmtoff;

  // backtrace() loads its unwinder on first use; do that now, not in the handler.
  void* warm[2];
  (void)::backtrace(warm, 2);

  // The handler runs on a stack of its own so that a stack overflow of the
  // main thread still leaves a dump.
  static char altStack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  ::sigaltstack(&ss, nullptr);

  struct sigaction sa {};
  sa.sa_sigaction = fatalSignalHandler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
  ::sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);

  // An exception that escapes every guard ends in std::terminate: leave the
  // panic dump of that exception first, then abort (which dumps the stack).
  std::set_terminate([] {
    if (auto e = std::current_exception()) HandlePanic(e);
    std::abort();
  });
}

}  // namespace tolvane::failure

// Records the stack of every throw (see ThrowTrace). The hook takes the
// symbol name __cxa_throw under a C++ name of its own (the compiler keeps a
// built-in declaration of __cxa_throw). The real one is the next definition
// in load order: the C++ runtime, or a sanitizer's interceptor in front of it.
extern "C" [[noreturn]] void tolvaneThrowHook(void* obj, void* type,
                                              void (*dest)(void*)) __asm__("__cxa_throw");
extern "C" void tolvaneThrowHook(void* obj, void* type, void (*dest)(void*)) {
  using Real = void (*)(void*, void*, void (*)(void*));
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  auto& t = tolvane::failure::lastThrow;
  t.type = static_cast<const std::type_info*>(type);
  t.count = ::backtrace(t.frames, tolvane::failure::kMaxFrames);
  real(obj, type, dest);
  __builtin_unreachable();
}
