// Prints the systemd unit of the packaged service:
//   tolvane-unit <executable> <account> <key folder>
// The package build runs it so that the shipped unit is the one `install`
// writes, with the account added.

#include <cstdio>
#include <string>

#include "platform/service_manage.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: tolvane-unit <executable> <account> <key folder>\n", stderr);
    return 2;
  }
  const auto text = tolvane::platform::svc::unitText(
      {argv[1], "Tolvane", {"is", "auto-started"}, argv[2], {argv[3]}});
  if (!text) {
    std::fprintf(stderr, "tolvane-unit: %s\n", text.error().text().c_str());
    return 1;
  }
  std::fputs(text->c_str(), stdout);
  return 0;
}
