/*
 * Stores the build's revision and date in the program's globals, then runs the real entry
 * function.
 */
#include "app/cmdline.h"
#include "util/app_config.h"

#ifndef TOLVANE_BUILD_GIT
#define TOLVANE_BUILD_GIT "undefined"
#endif
#ifndef TOLVANE_BUILD_DATE
#define TOLVANE_BUILD_DATE "undefined"
#endif

int main(int argc, char** argv) {
  tolvane::buildGit = TOLVANE_BUILD_GIT;
  tolvane::buildDate = TOLVANE_BUILD_DATE;
  return tolvane::app::Main(argc, argv);
}
