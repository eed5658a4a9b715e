#pragma once
// The panic guard and failure files (namespace failure).
//
// Every long-lived task runs its body through Guard(): anything the body
// throws is stopped there, a "PANIC"/"STACK" dump goes to standard output and
// to a "tolvane_panic_<stamp>.txt" file beside the executable, and only that
// task ends. Thread-safe.

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "util/time.h"

namespace tolvane::failure {

// Build identity shown in dumps; "undefined" until the entry point sets them.
extern std::string BuildGit;
extern std::string BuildDate;

// "tolvane_<prefix>_<stamp>.txt" for a fault at `at`: prefix "unknown"
// when empty, the stamp YYYYMMDD_HHMMSS on the 24-hour clock.
std::string fileName(std::string_view prefix, Time at, Zone zone);

// Writes "tolvane_<prefix>_<stamp>.txt" (prefix "unknown" when empty) beside
// the executable, or in the working folder when that is unknown. Errors are
// ignored.
void WriteFile(std::string_view prefix, std::string_view body);

// The dump text for a fault value and a stack trace.
std::string PanicText(std::string_view fault, std::string_view stack);

// Handles a fault caught by the guard: builds the dump, prints it and writes
// the "panic" failure file.
void HandlePanic(std::exception_ptr fault);

// Installs the process-wide handler for fatal signals (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT): it writes a "tolvane_fatal_<stamp>.txt" dump with
// the build identity and the raw stack beside the executable and on standard
// output, then lets the signal end the process. Also routes an exception that
// escapes every guard to HandlePanic before the abort. Call once, early, after
// the build identity is set; the folder is taken at this moment.
void InstallFatalSignalHandler();

// Gives the calling thread an alternate signal stack of its own (once per
// thread; freed when the thread ends), so that the fatal-signal handler can
// still write its dump when this thread overflows its stack. Every thread
// that runs poll steps or request handlers calls it first.
void ensureAltSignalStack();
// True when the calling thread runs with the stack ensureAltSignalStack gave it.
bool hasOwnAltSignalStack();

// Runs body under the panic guard. Returns true when it ended normally.
template <typename F>
bool Guard(F&& body) noexcept {
  try {
    std::forward<F>(body)();
    return true;
  } catch (...) {
    HandlePanic(std::current_exception());
    return false;
  }
}

}  // namespace tolvane::failure
