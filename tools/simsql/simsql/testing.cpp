/*
 * Locates the FreeTDS driver library, registers it in a private ODBC configuration and starts a
 * simulated instance for tests to connect to. The TestInstance constructor does the registration
 * first and then the start, turning either error into an exception. Connection strings name a
 * driver section written during registration, so the two must agree.
 */
#include "simsql/testing.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

namespace tolvane::simsql::testing {

Result<std::filesystem::path> freeTdsLibrary() {
  namespace fs = std::filesystem;
  const char* dirs[] = {"/usr/lib/x86_64-linux-gnu/odbc",
                        "/usr/lib/aarch64-linux-gnu/odbc",
                        "/usr/lib/odbc",
                        "/usr/lib64/odbc",
                        "/usr/local/lib/odbc",
                        "/usr/lib/x86_64-linux-gnu",
                        "/usr/lib64",
                        "/usr/lib",
                        "/usr/local/lib"};
  for (const char* d : dirs) {
    std::error_code ec;
    fs::path p = fs::path(d) / "libtdsodbc.so";
    if (fs::exists(p, ec)) return p;
  }
  // Any multiarch folder.
  std::error_code ec;
  // With the error_code overload, an unopenable /usr/lib gives an end iterator, so the loop is
  // skipped and the not-found error is returned.
  for (const auto& e : fs::directory_iterator("/usr/lib", ec)) {
    fs::path p = e.path() / "odbc" / "libtdsodbc.so";
    if (fs::exists(p, ec)) return p;
  }
  return fail("libtdsodbc.so not found (install tdsodbc)");
}

Result<std::filesystem::path> useFreeTds() {
  static std::mutex mu;
  static std::optional<std::filesystem::path> done;
  std::lock_guard lock(mu);
  // Set only after full success, so a failed call is retried by the next one.
  if (done) return *done;
  auto lib = freeTdsLibrary();
  if (!lib) return fail(lib.error());
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec) /
             fmt::format("tolvane-odbc-{}-{}", ::getpid(), reinterpret_cast<uintptr_t>(&mu));
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("create " + dir.string() + ": " + ec.message());
  {
    std::ofstream ini(dir / "odbcinst.ini");
    for (const char* name : {"SQL Server", "FreeTDS", "ODBC Driver 17 for SQL Server"}) {
      ini << "[" << name << "]\nDescription=FreeTDS\nDriver=" << lib->string()
          << "\nUsageCount=1\n\n";
    }
    // Nothing is written here; opening the stream creates an empty odbc.ini for ODBCINI to name.
    std::ofstream odbc(dir / "odbc.ini");
    if (!ini || !odbc) return fail("cannot write " + (dir / "odbcinst.ini").string());
  }
  ::setenv("ODBCSYSINI", dir.c_str(), 1);
  ::setenv("ODBCINI", (dir / "odbc.ini").c_str(), 1);
  done = dir;
  return dir;
}

std::string connectionString(uint16_t port, std::string_view login, std::string_view password) {
  return fmt::format(
      "Driver={{SQL Server}};Server=127.0.0.1,{};UID={};PWD={};TDS_Version=7.4;App=Tolvane", port,
      login, password);
}

TestInstance::TestInstance(InstanceConfig config) : config_(std::move(config)) {
  if (auto dir = useFreeTds(); !dir) throw std::runtime_error(dir.error().text());
  auto inst = Instance::start(config_);
  if (!inst) throw std::runtime_error(inst.error().text());
  instance_ = std::move(*inst);
}

TestInstance::~TestInstance() = default;

std::string TestInstance::connectionString() const {
  // The qualifier is needed because the member of the same name hides the free function.
  return testing::connectionString(port(), config_.login, config_.password);
}

}  // namespace tolvane::simsql::testing
