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

namespace tolvane::failure {

// Build identity shown in dumps; "undefined" until the entry point sets them.
extern std::string BuildGit;
extern std::string BuildDate;

// Writes "tolvane_<prefix>_<stamp>.txt" (prefix "unknown" when empty) beside
// the executable, or in the working folder when that is unknown. Errors are
// ignored.
void WriteFile(std::string_view prefix, std::string_view body);

// The dump text for a fault value and a stack trace.
std::string PanicText(std::string_view fault, std::string_view stack);

// Handles a fault caught by the guard: builds the dump, prints it and writes
// the "panic" failure file.
void HandlePanic(std::exception_ptr fault);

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
