// The first step of a run, taken before any library's initialiser and before main: the
// standard descriptors made good and the signal handlers in place, so that nothing can be
// written or held, and no Ctrl-C come, before the run can answer for it.
#pragma once

namespace quillo::platform {

// Does its work once; StartRunTime calls it too, for a program started some other way.
void StartEarly();

}  // namespace quillo::platform
