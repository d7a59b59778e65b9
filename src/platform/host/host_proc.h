// The checked /proc: this process's own /proc/self/fd across forks, and files of a /proc that
// is seen to be procfs.
#pragma once

namespace quillo::platform {

// The handle on this process's /proc/self/fd (a child made by fork gets its own), once it is
// seen to be procfs; -1 where it is not (a chroot without /proc, a tmpfs or a bind mount in its
// place).
int ProcFdDirectory();

// Opens a file of /proc (an absolute path) for reading, once it is seen to lie on procfs, so
// that a /proc that is something else (a tmpfs or a bind mount in its place) is not believed.
// The descriptor, or -1 with errno set (EACCES for a /proc that is not procfs).
int OpenProcFile(const char* path);

// Whether the kernel keeps users from linking files they do not own and cannot write
// (fs.protected_hardlinks), as read from a procfs /proc; false where that cannot be told.
bool HardLinksProtected();

}  // namespace quillo::platform
