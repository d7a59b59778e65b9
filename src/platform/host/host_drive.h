// A host directory tree as a DOS drive: DOS names and aliases over host names, attributes in
// user.DOSATTRIB and the write permission, stamps in the modification time. Every host call
// goes through handles: the root is opened once, a directory is entered relative to its
// parent's handle, an entry is reached relative to its directory's, and it must still be the
// inode that the directory read found there. A symbolic link that leads out of the root, dangles
// or loops is not there.
#pragma once

#include <memory>
#include <string>

#include "drive.h"

namespace quillo::platform {

// The drive whose root is the host directory at root; names without a leading backslash
// start there too. A root that cannot be opened gives a drive on which every call fails with 3.
std::unique_ptr<Drive> MakeHostDrive(const std::string& root);

// The drive of names without a letter: the host's "/" as its root, names without a leading
// backslash starting in the working directory, which is opened as it is now. Without a working
// directory (it was removed) such names have nothing to start from.
std::unique_ptr<Drive> MakeWorkingDirectoryDrive();

}  // namespace quillo::platform
