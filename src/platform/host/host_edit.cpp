#include "host_edit.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <vector>

#include "edit_signals.h"

namespace quillo::platform {

namespace {

// Whether the id, as this process's user namespace shows it, is one the namespace maps: the
// lines of its uid_map or gid_map (read from this process's own /proc folder) are "inside
// outside count". An id the namespace does not map shows as the overflow id, which is mapped
// only where a line covers it. False where the map cannot be read.
bool MappedInNamespace(const char* map, unsigned id) {
  int proc = ProcFdDirectory();
  if (proc < 0) return false;
  char path[32];
  std::snprintf(path, sizeof path, "../%s", map);
  int fd = openat(proc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[4096];
  std::size_t length = 0;
  for (ssize_t n; length < sizeof text - 1 && (n = read(fd, text + length, sizeof text - 1 - length)) > 0;)
    length += static_cast<std::size_t>(n);
  close(fd);
  text[length] = '\0';
  for (const char* at = text; *at != '\0';) {
    unsigned long inside = 0, outside = 0, count = 0;
    int used = 0;
    if (std::sscanf(at, "%lu %lu %lu%n", &inside, &outside, &count, &used) != 3) break;
    if (id >= inside && id - inside < count) return true;
    at += used;
    while (*at == '\n' || *at == ' ') ++at;
  }
  return false;
}

// Whether a change of mode by this process keeps the setgid bit of a file of the owner and
// group: the kernel drops it for a caller outside the group unless CAP_FSETID covers the
// file, which it does only where the file's owner and group are mapped in the caller's user
// namespace (under unshare -U, a file of a group left unmapped loses the bit to root there).
bool ChmodKeepsSetgid(uid_t owner, gid_t group) {
  if (group == getegid()) return true;
  static const std::vector<gid_t> groups = [] {
    int count = getgroups(0, nullptr);
    std::vector<gid_t> list(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (count > 0 && getgroups(count, list.data()) != count) list.clear();
    return list;
  }();
  for (gid_t g : groups)
    if (g == group) return true;
  static const bool fsetid = [] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_TO_INDEX(CAP_FSETID)].effective & CAP_TO_MASK(CAP_FSETID)) != 0;
  }();
  return fsetid && MappedInNamespace("uid_map", owner) && MappedInNamespace("gid_map", group);
}

// What a failed change reports once what it did is put back: its own error when the put-back
// went well, so that nothing changed; EIO when the put-back failed too, since the entry is then
// neither as it was nor as asked, which the host drive reports as a write fault.
int AfterPutBack(int error, bool putBack) { return putBack ? error : EIO; }

}  // namespace

int StoreAttributes(const EntryHandle& entry, const HostAttributeState& before, const AttributeWrite& write) {
  mode_t mode = before.Mode;
  auto restoreValue = [&] { return before.Value ? entry.WriteValue(*before.Value) : entry.RemoveValue(); };
  // A value on a file without owner write may need owner write lent: a change of mode too.
  bool mayLend = write.Value && !(mode & S_IWUSR);
  if ((mode & S_ISGID) && (write.Mode || mayLend) && !ChmodKeepsSetgid(before.Owner, before.Group)) return EPERM;
  std::optional<EditUnderWay> whole;
  if (write.Mode ? write.Value.has_value() : mayLend) whole.emplace();

  // Clearing read-only gives the owner write first, which also lets the owner set the value.
  if (write.Mode && (*write.Mode & S_IWUSR) && !(mode & S_IWUSR)) {
    if (int error = entry.ChangeMode(*write.Mode)) return error;
    if (write.Value) {
      if (int error = entry.WriteValue(*write.Value)) return AfterPutBack(error, entry.ChangeMode(mode) == 0);
    }
    return 0;
  }

  if (write.Value) {
    int error = entry.WriteValue(*write.Value);
    if (error == EACCES && !(mode & S_IWUSR)) {
      // Owner write lent for the change; a user who does not own the entry cannot lend it.
      if (entry.ChangeMode(mode | S_IWUSR) != 0) return error;
      if ((error = entry.WriteValue(*write.Value)) != 0) return AfterPutBack(error, entry.ChangeMode(mode) == 0);
      if (int back = entry.ChangeMode(write.Mode.value_or(mode))) {
        bool valueBack = restoreValue() == 0;
        bool modeBack = entry.ChangeMode(mode) == 0;
        return AfterPutBack(back, valueBack && modeBack);
      }
      return 0;
    }
    if (error != 0) return error;
  }

  if (write.Mode) {
    if (int error = entry.ChangeMode(*write.Mode)) return AfterPutBack(error, !write.Value || restoreValue() == 0);
  }
  return 0;
}

}  // namespace quillo::platform
