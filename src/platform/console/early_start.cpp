// Linked into the program alone (not into the tests, whose own signals stay theirs): the C
// library calls the preinit array before the initialisers of every shared object, the
// preloaded ones included.
#include "run_start.h"

namespace {

void Early(int, char**, char**) { quillo::platform::StartEarly(); }

[[gnu::used, gnu::section(".preinit_array")]] void (*EarlyEntry)(int, char**, char**) = Early;

}  // namespace
