// Runs the directory of the C++ login tests (admin/ad/test_directory.h) for
// the browser suite: Debian's slapd on a free loopback port with StartTLS
// and its own test CA. Prints one line
//   directory port=<port> ca=<CA certificate file>
// and runs until its standard input closes or it gets SIGTERM/SIGINT; then
// it stops slapd and removes its temp folders.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "admin/ad/test_directory.h"

int main() {
  {
    tolvane::testing::TestDirectory dir;
    if (!dir.error().empty()) {
      std::fprintf(stderr, "test directory: %s\n", dir.error().c_str());
      return 1;
    }
    // Blocked only now: slapd, started above, must keep SIGTERM.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::thread([] {
      char buf[256];
      while (::read(0, buf, sizeof buf) > 0) {
      }
      ::kill(::getpid(), SIGTERM);
    }).detach();
    std::printf("directory port=%d ca=%s\n", dir.port(),
                tolvane::testing::TestDirectory::caFile().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
  }  // stops slapd and removes its folder; the CA folder goes at exit
  return 0;
}
