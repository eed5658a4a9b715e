#include <spdlog/spdlog.h>

#include "util/log.h"

int main() {
  tolvane::WinLogln("Tolvane starting");
  return 0;
}
