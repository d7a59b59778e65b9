#include "app/driver.h"
#include "platform/console.h"

int main(int argc, char** argv) {
  StartRunTime(argc, argv);
  StartConsole();
  RunQuillo();
}
