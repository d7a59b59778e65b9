/*
 * Readies standard descriptors, signals and arguments before the console opens, then runs.
 */
#include "driver.h"
#include "console.h"

int main(int argc, char** argv) {
  StartRunTime(argc, argv);
  StartConsole();
  RunQuillo();
}
