#include "util/failure.h"

#include <fmt/format.h>

#include <boost/stacktrace.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "util/paths.h"
#include "util/time.h"

namespace tolvane::failure {

std::string BuildGit = "undefined";
std::string BuildDate = "undefined";

void WriteFile(std::string_view prefix, std::string_view body) {
  const std::string name = fmt::format("tolvane_{}_{}.txt", prefix.empty() ? "unknown" : prefix,
                                       fileStamp12(Time::now(), Zone::Local));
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
  std::string what = "unknown fault";
  try {
    if (fault) std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (const std::string& s) {
    what = s;
  } catch (const char* s) {
    what = s;
  } catch (...) {
  }
  std::ostringstream stack;
  stack << boost::stacktrace::stacktrace();
  const std::string text = PanicText(what, stack.str());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  WriteFile("panic", text);
}

}  // namespace tolvane::failure
