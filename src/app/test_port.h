#pragma once
// The port the black-box tests start the program on.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvane::app::testing {

// A port nobody uses right now on any address. The program listens on all
// interfaces, so the port must be free on every one: a port probed on
// 127.0.0.1 alone may be the local port of another test's client socket on
// 127.0.0.2 (ephemeral ports are shared by both), and the program's listen
// would then fail. Runs in parallel (and a demo on the default port) never
// collide.
inline int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace tolvane::app::testing
