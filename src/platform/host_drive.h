// A host directory tree as a DOS drive: DOS names and aliases over host names, attributes in
// user.DOSATTRIB and the write permission, stamps in the modification time.
#pragma once

#include <memory>
#include <string>

#include "drive.h"

namespace quillo::platform {

// root: the host directory that is the drive's root; current: the host directory that names
// without a leading backslash start in, at or below root. With confined set, a symbolic link
// that leads out of root is not shown.
std::unique_ptr<Drive> MakeHostDrive(const std::string& root, const std::string& current, bool confined);

}  // namespace quillo::platform
