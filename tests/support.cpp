/*
 * Drives the built program and external disk tools as child processes, and reads back what they
 * leave: exit statuses, output, modes, times, attributes and raw image bytes. A program run forks,
 * sets up directory, environment and descriptors in the child and then execs, while the parent
 * collects output from capture files after the child has ended, or from a terminal as it arrives.
 * The image helpers put paths between single quotes in shell commands, so a path must not hold
 * one. A loop device is attached, used and detached in that order. Setup that cannot proceed
 * mostly throws, while probes return -1, an empty value or npos.
 */
#include "support.h"
#include "readme_messages.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "command_line.h"
#include "driver.h"
#include "dos_files.h"
#include "exfat_layout.h"
#include "le_fields.h"
#include "partition_table.h"
#include "test_hooks.h"

namespace quillo::test {

// Only the exact text "true" counts; a CI variable set to "1" or "TRUE" reads as no CI run.
bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

std::string MissingTools(std::initializer_list<const char*> tools) {
  const char* path = std::getenv("PATH");
  std::string missing;
  for (const char* tool : tools) {
    bool found = false;
    std::string dirs = path == nullptr ? "" : path;
    // The bound is inclusive because a trailing colon leaves one more, empty entry: "/bin:" has
    // size 5, the first pass ends at 4, and the second starts at 5 and looks in ".". An unset PATH
    // is a single empty entry in the same way.
    for (std::size_t start = 0; !found && start <= dirs.size();) {
      std::size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string dir = end == start ? "." : dirs.substr(start, end - start);
      found = access((dir + "/" + tool).c_str(), X_OK) == 0;
      start = end + 1;
    }
    if (!found) missing += (missing.empty() ? "" : " ") + std::string(tool);
  }
  return missing;
}

std::string ToString(const ShortText& text) {
  // Length decides how many bytes are taken, not a terminating zero.
  return std::string(reinterpret_cast<const char*>(text.Chars), text.Length);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillo-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real name only after this call.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Read-only files and directories must be writable again to go.
  std::error_code error;
  // chmod follows links, so links are passed over; otherwise one that points out of the directory
  // would have its target's mode changed.
  for (auto& entry : std::filesystem::recursive_directory_iterator(path_, error))
    if (!entry.is_symlink()) chmod(entry.path().c_str(), 0755);
  std::filesystem::remove_all(path_, error);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes the buffer, so that a late failure such as a full disk shows in the stream
  // state tested next.
  out.close();
  EXPECT_TRUE(out) << "could not write " << path;
}

// ASSERT_EQ returns from this function only. The calling test records a fatal failure but runs on
// unless it checks for one.
void Must(const std::string& command) {
  int status = 0;
  std::string output = Shell(command, &status);
  ASSERT_EQ(status, 0) << command << "\n" << output;
}

std::optional<std::string> GetDosAttrib(const std::string& path) {
  // A size of 0 asks for the length alone. An attribute that exists but is empty gives an empty
  // string, and a missing one gives nullopt.
  ssize_t size = lgetxattr(path.c_str(), "user.DOSATTRIB", nullptr, 0);
  if (size < 0) return std::nullopt;
  std::string value(static_cast<std::size_t>(size), '\0');
  ssize_t n = lgetxattr(path.c_str(), "user.DOSATTRIB", value.data(), value.size());
  if (n < 0) return std::nullopt;
  // The value may have become shorter between the two calls, so the second length is the one that
  // counts.
  value.resize(static_cast<std::size_t>(n));
  return value;
}

int RunAsNobody(const std::function<int()>& body) {
  pid_t child = fork();
  if (child == 0) {
    // Groups and gid go first, since after setuid the process no longer has the right to change
    // them. The child leaves by _exit, so that it does not flush stdio buffers or run exit
    // handlers inherited from the test program.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(255);
    _exit(body() & 0xFF);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  // 255 stands for a failed drop, so a body that returns 255, or -1, which the mask turns into
  // 255, is reported as -1 too.
  return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}


void SetDosAttrib(const std::string& path, const std::string& value) {
  // Flags of 0 create the attribute or replace it. Unlike GetDosAttrib, this call follows a
  // symbolic link and sets the value on its target.
  if (setxattr(path.c_str(), "user.DOSATTRIB", value.data(), value.size(), 0) != 0)
    throw std::runtime_error("setxattr failed on " + path);
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
  return st.st_mode & 07777;
}

std::int64_t MtimeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mtime;
}

std::int64_t AtimeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_atime;
}

void SetTimes(const std::string& path, std::int64_t atime, std::int64_t mtime) {
  // utimensat takes the access time first and the modification time second; both are set to whole
  // seconds.
  struct timespec times[2] = {{static_cast<time_t>(atime), 0}, {static_cast<time_t>(mtime), 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::int64_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm local {};
  // struct tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // -1 leaves it to mktime to find out whether summer time holds on that date; a fixed 0 would
  // shift summer times by an hour.
  local.tm_isdst = -1;
  return mktime(&local);
}

std::string Shell(const std::string& command, int* status) {
  std::string output;
  // The assignment in front and the redirection behind each bind to one command of a list: in "a
  // && b" the first reaches a and the second b.
  FILE* pipe = popen(("MTOOLS_SKIP_CHECK=1 " + command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    if (status) *status = -1;
    return output;
  }
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  // The output has been read to its end before this, so the command is not cut off by a closed
  // pipe while still writing.
  int code = pclose(pipe);
  if (status) *status = WIFEXITED(code) ? WEXITSTATUS(code) : -1;
  return output;
}

int ExitStatus(const std::string& command) {
  int status = std::system(("MTOOLS_SKIP_CHECK=1 " + command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Mattrib(const std::string& image, const std::string& name) {
  std::istringstream lines(Shell("mattrib -i '" + image + "' '" + name + "'"));
  for (std::string line; std::getline(lines, line);) {
    std::size_t at = line.find("::");
    // The name must be given as mattrib prints it, starting with "::" and running to the end of
    // the line.
    if (at == std::string::npos || line.substr(at) != name) continue;
    std::string letters;
    for (char c : line.substr(0, at))
      if (c != ' ') letters += c;
    // A file with no attributes gives an empty string, which stays distinct from "missing".
    return letters;
  }
  return "missing";
}

std::string ReadBinary(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string QuilloPath() { return QUILLO_BINARY; }

std::string ThroughOutputProcessing(const std::string& written) {
  std::string received;
  for (char c : written) {
    // A code 13 already there is not looked at, so a written 13, 10 arrives as 13, 13, 10.
    if (c == '\n') received.push_back('\r');
    received.push_back(c);
  }
  return received;
}

void CopyProgram(const std::string& path) {
  std::ifstream in(QuilloPath(), std::ios::binary);
  // The temporary stream is closed at the end of this statement. That matters because Linux
  // refuses to execute a file that is still open for writing.
  std::ofstream(path, std::ios::binary) << in.rdbuf();
  chmod(path.c_str(), 0755);
}

std::string MakeImageWithNames(const TempDir& dir, const std::vector<std::string>& names, char attribute) {
  std::string image = dir / "names.img";
  // The old image is removed first because mkfs.fat -C will not overwrite an existing file, and
  // the fixed volume ID keeps the image the same from call to call.
  if (std::system(("rm -f '" + image + "' && mkfs.fat -C -i 51E0C0DE '" + image + "' 1440 >/dev/null").c_str()) != 0)
    throw std::runtime_error("mkfs.fat failed");
  std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
  unsigned char boot[512];
  file.read(reinterpret_cast<char*>(boot), sizeof boot);
  // Reads a two-byte field of the boot sector. With 1 reserved sector, 2 FATs of 9 sectors and
  // 512-byte sectors, the root directory below starts at (1 + 2 * 9) * 512 = 9728.
  auto u16 = [&](std::size_t at) { return std::size_t{Le(boot, at, 2)}; };
  // The root directory follows the reserved sectors and the FATs, and mkfs.fat leaves it empty.
  std::size_t root = (u16(14) + boot[16] * u16(22)) * u16(11);
  if (names.size() > u16(17)) throw std::runtime_error("more names than root entries");
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].size() != 11) throw std::runtime_error("a name is 11 bytes");
    // The zeroed rest of the entry gives first cluster 0 and size 0, which is how FAT records an
    // empty file.
    char entry[32] = {};
    names[i].copy(entry, 11);
    entry[11] = attribute;
    // The date is the little-endian word 0x5021 at offset 24: 40 years after 1980, month 1, day 1.
    entry[25] = 0x50;  // 1 January 2020
    entry[24] = 0x21;
    file.seekp(static_cast<std::streamoff>(root + 32 * i));
    file.write(entry, sizeof entry);
  }
  // A seek or write that failed earlier leaves the stream in a failed state, so this one check
  // covers the whole loop.
  if (!file.flush()) throw std::runtime_error("cannot write " + image);
  return image;
}

const std::string& Message(MessageKind kind) {
  // The README is read once, on the first call. Its order must match the values of MessageKind,
  // which serve as indexes.
  static const std::vector<std::string> messages = ReadmeMessages(QUILLO_README);
  if (messages.size() != 4) throw std::runtime_error("the README's Messages section does not list four");
  return messages[static_cast<std::size_t>(kind)];
}

namespace {

// Reads from the descriptor's current offset, so the caller rewinds first; a read error ends the
// text just as end of file does.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

}  // namespace

namespace {

// A file under TMPDIR, already unlinked, for a child's output; -1 when none could be made.
int CaptureFile(const char* name) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  int fd = mkstemp(pattern.data());
  // The data stays reachable through the descriptor until its last close, so nothing is left
  // behind even when a test dies.
  if (fd >= 0) unlink(pattern.c_str());
  return fd;
}

// The program and the shim as an ordinary user can reach them: the build tree may lie in a
// directory only root may enter (a clone made in a mkdtemp directory), so a held run as nobody
// takes copies made once in a directory anyone may read.
struct Reachable {
  std::string Program, Shim;
};
const Reachable& ReachableCopies() {
  // The directory lasts until the test program exits and the copies are shared by later runs. If
  // making them throws, copies stays uninitialized and the next call tries again.
  static TempDir dir;
  static const Reachable copies = [] {
    // mkdtemp creates the directory for its owner alone, so it has to be opened before another
    // user can reach the copies.
    if (chmod(dir.Path().c_str(), 0755) != 0) throw std::runtime_error("chmod " + dir.Path());
    Reachable made{dir / "quillo", dir / "hold_shim.so"};
    CopyProgram(made.Program);
    {
      std::ifstream in(HOLD_SHIM, std::ios::binary);
      std::ofstream(made.Shim, std::ios::binary) << in.rdbuf();
    }
    if (chmod(made.Shim.c_str(), 0755) != 0) throw std::runtime_error("chmod " + made.Shim);
    return made;
  }();
  return copies;
}

}  // namespace

RunResult RunQuillo(const std::vector<std::string>& arguments, const RunOptions& options) {
  // Files, unlike pipes, take output without a reader, so the parent can wait for the child first
  // and read afterwards without a deadlock.
  int out = CaptureFile("quillo-out"), err = CaptureFile("quillo-err");
  if (out < 0 || err < 0) throw std::runtime_error("cannot make a capture file under TMPDIR");
  // The shim's channel: it writes 'h' when it holds the run, and goes on at the 'g' it reads.
  int pair[2] = {-1, -1};
  if (options.Shim && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    throw std::runtime_error("socketpair");
  // An explicit Program wins even with the shim and AsNobody. The paths are settled before the
  // fork, so that the copies are made in the parent and kept; made in the child, they would be
  // lost to later runs.
  std::string program = !options.Program.empty()             ? options.Program
                        : options.Shim && options.AsNobody ? ReachableCopies().Program
                                                             : QuilloPath();
  std::string shim = !options.Shim ? "" : options.AsNobody ? ReachableCopies().Shim : HOLD_SHIM;
  pid_t child = fork();
  if (child == 0) {
    setsid();
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    close(in);
    close(out);
    close(err);
    for (int fd = 0; fd < 3; ++fd)
      if (options.Closed[static_cast<std::size_t>(fd)]) close(fd);
    // Each setup step that can fail has its own status, 120 for the directory, 121 for the user
    // and 127 for the exec, and these reach the test in result.Status like the program's own.
    if (!options.Cwd.empty() && chdir(options.Cwd.c_str()) != 0) _exit(120);
    if (options.InChild) options.InChild();
    for (const auto& [name, value] : options.Env) setenv(name.c_str(), value.c_str(), 1);
    if (options.Shim) {
      // The end the program keeps must survive the exec.
      int channel = fcntl(pair[1], F_DUPFD, 3);
      setenv("QUILLO_HOLD_FD", std::to_string(channel).c_str(), 1);
      if (!options.Hold.empty()) setenv("QUILLO_HOLD", options.Hold.c_str(), 1);
      if (!options.Absent.empty()) setenv("QUILLO_ENOSYS", options.Absent.c_str(), 1);
    }
    // The drop comes after the directory change and InChild, which may need root.
    if (options.AsNobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      _exit(121);
    if (options.AfterDrop) options.AfterDrop();
    if (options.Shim) {
      // Set after both hooks, so that a command started by InChild or AfterDrop is not itself run
      // with the shim.
      setenv("LD_PRELOAD", shim.c_str(), 1);
      // A sanitizer build's run-time wants to be loaded first; the shim comes before it here.
      setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0", 1);
    }
    std::vector<char*> argv;
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  RunResult result;
  if (options.Shim) {
    // With this end closed in the parent, the end of the run shows as end of file on pair[0]. Left
    // open, it would keep poll waiting out its full minute.
    close(pair[1]);
    pollfd wait{pair[0], POLLIN, 0};
    char mark = 0;
    // The run either reaches the hold or ends; a hung run fails the test after a minute.
    for (std::size_t hold = 0; poll(&wait, 1, 60000) == 1 && read(pair[0], &mark, 1) == 1 && mark == 'h'; ++hold) {
      result.Held = true;
      result.Holds = hold + 1;
      // Holds count from 0: hold 0 calls WhileHeld, hold 1 calls ThenHeld[0], hold 2 calls
      // ThenHeld[1], and holds past the end of the list are released at once. The release is
      // written only after the callback returns, so its changes are complete when the program goes
      // on.
      if (hold == 0 && options.WhileHeld) options.WhileHeld(child);
      if (hold > 0 && hold <= options.ThenHeld.size() && options.ThenHeld[hold - 1]) options.ThenHeld[hold - 1](child);
      if (write(pair[0], "g", 1) != 1) ADD_FAILURE() << "the held run went away";
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (options.Shim) close(pair[0]);
  // A run ended by SIGKILL, signal 9, gives 137.
  result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The child's descriptors share their file offset with these, so its writes left the offset at
  // the end.
  lseek(out, 0, SEEK_SET);
  lseek(err, 0, SEEK_SET);
  result.Out = ReadAll(out);
  result.Err = ReadAll(err);
  close(out);
  close(err);
  return result;
}

PtyRun RunOnPty(const std::vector<std::string>& arguments, const RunOptions& options,
                const std::string& stdoutFile, int interruptAfterBytes, const std::function<void()>& meanwhile) {
  int master;
  // 25 rows by 80 columns, fixed so that layout does not depend on the terminal the tests run in.
  struct winsize size {25, 80, 0, 0};
  pid_t child = forkpty(&master, nullptr, nullptr, &size);
  if (child == 0) {
    // Of the options, only Cwd and Env are used here; the user, shim, Program, Closed and hook
    // settings have no effect on a terminal run.
    if (!options.Cwd.empty() && chdir(options.Cwd.c_str()) != 0) _exit(120);
    for (const auto& [name, value] : options.Env) setenv(name.c_str(), value.c_str(), 1);
    if (!stdoutFile.empty()) {
      int fd = open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
    }
    std::vector<std::string> copies = arguments;
    std::string program = QuilloPath();
    std::vector<char*> argv{program.data()};
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  PtyRun run;
  bool interrupted = false;
  char buffer[65536];
  for (;;) {
    struct pollfd p {master, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    ssize_t n = read(master, buffer, sizeof buffer);
    // Once the child's side is closed, Linux reports an error on the master rather than end of
    // file, so a negative count is a normal end.
    if (n <= 0) break;
    run.Screen.append(buffer, static_cast<std::size_t>(n));
    // Fires once, after a whole read has been appended: with a limit of 100 and two reads of 60
    // bytes, it fires at 120. A limit of 0 fires at the first output and a negative one not at
    // all.
    if (!interrupted && interruptAfterBytes >= 0 && run.Screen.size() > static_cast<std::size_t>(interruptAfterBytes)) {
      if (meanwhile) meanwhile();
      else kill(child, SIGINT);
      interrupted = true;
    }
  }
  int status;
  waitpid(child, &status, 0);
  close(master);
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::map<int, std::pair<std::uint64_t, std::uint64_t>> SfdiskPartitions(const std::string& image) {
  std::map<int, std::pair<std::uint64_t, std::uint64_t>> found;
  FILE* dump = popen(("sfdisk -d '" + image + "' 2>/dev/null").c_str(), "r");
  if (dump == nullptr) return found;
  // Lines such as "/tmp/disk.img5 : start=        2048, size=        8192, type=6".
  char line[512];
  while (std::fgets(line, sizeof line, dump) != nullptr) {
    std::string text = line;
    std::size_t colon = text.find(" : start=");
    if (colon == std::string::npos) continue;
    // Steps back over the digits before the colon. In "/tmp/disk.img5 : start=" the colon match is
    // at 14 and the last non-digit at 12, so digits is 13 and the number is 5. A name without a
    // number gives digits equal to colon and is skipped.
    std::size_t digits = text.find_last_not_of("0123456789", colon - 1) + 1;
    unsigned long long first = 0, sectors = 0;
    if (digits == colon ||
        std::sscanf(text.c_str() + colon, " : start= %llu, size= %llu", &first, &sectors) != 2)
      continue;
    found[std::stoi(text.substr(digits, colon - digits))] = {first, sectors};
  }
  pclose(dump);
  return found;
}

bool WidenGptEntries(std::string& disk) {
  auto le = [&](std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(disk[at + static_cast<std::size_t>(i)]);
    return v;
  };
  auto put = [&](std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) disk[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
  };
  auto crc = [&](std::size_t at, std::size_t length) {
    return quillo::platform::Crc32(std::span(reinterpret_cast<const std::uint8_t*>(disk.data()) + at, length));
  };
  if (disk.size() < 64 * 1024) return false;
  // The primary header is in the second sector and the backup in the last. Each is rewritten as
  // soon as it passes its checks, so the disk is only to be used when the result is true.
  for (std::size_t header : {std::size_t{512}, disk.size() - 512}) {
    if (disk.compare(header, 8, "EFI PART") != 0 || le(header + 80, 4) != 128 || le(header + 84, 4) != 128) return false;
    std::size_t array = static_cast<std::size_t>(le(header + 72, 8)) * 512;
    if (array + 128 * 128 > disk.size()) return false;
    // 128 entries of 128 bytes and 64 of 256 both fill 16384 bytes, so the array keeps its place
    // and size. Entry 1 moves from offset 128 to 256, the second half of each wide entry stays
    // zero, and entries from the 65th on are dropped.
    std::string wide(128 * 128, '\0');
    for (std::size_t i = 0; i < 64; ++i) wide.replace(i * 256, 128, disk, array + i * 128, 128);
    disk.replace(array, wide.size(), wide);
    put(header + 80, 64, 4);
    put(header + 84, 256, 4);
    // The array's CRC lies inside the 92 header bytes summed below, so it must be stored first.
    // The header's own CRC field counts as zero while that sum is made.
    put(header + 88, crc(array, wide.size()), 4);
    put(header + 16, 0, 4);
    put(header + 16, crc(header, 92), 4);
  }
  return true;
}

std::string AttachLoop(const std::string& image, std::uint64_t offset, std::uint64_t size, std::uint32_t sectorBytes) {
  std::string command = "losetup -f --show -b " + std::to_string(sectorBytes) + " -o " + std::to_string(offset);
  if (size != 0) command += " --sizelimit " + std::to_string(size);
  int status = 0;
  std::string device = Shell(command + " '" + image + "'", &status);
  // Cuts the trailing newline. Output that is empty or nothing but newlines becomes empty, since
  // npos + 1 is 0.
  device.erase(device.find_last_not_of('\n') + 1);
  return status == 0 && device.rfind("/dev/loop", 0) == 0 ? device : std::string();
}

bool DetachLoop(const std::string& device) {
  // The status is ignored, because Linux may put off the detach while the device is in use; the
  // listing decides.
  ExitStatus("losetup -d '" + device + "'");
  for (int wait = 0; wait < 100; ++wait) {
    // The colon keeps /dev/loop1 from matching the line of /dev/loop10.
    if (Shell("losetup -a").find(device + ":") == std::string::npos) return true;
    usleep(100000);
  }
  return false;
}

void MakeExfatImage(const std::string& image, std::uint64_t bytes, const std::string& label, std::uint32_t sectorBytes) {
  if (ExitStatus("rm -f '" + image + "' && truncate -s " + std::to_string(bytes) + " '" + image + "'") != 0)
    throw std::runtime_error("cannot make " + image);
  std::string device = sectorBytes == 512 ? image : AttachLoop(image, 0, 0, sectorBytes);
  if (device.empty()) throw std::runtime_error("no loop device for " + image);
  std::string output;
  int status = 0;
  output = Shell("mkfs.exfat -L '" + label + "' '" + device + "'", &status);
  // The detach comes before the check of mkfs.exfat's status, so that a failed format does not
  // leave the device attached.
  if (device != image && !DetachLoop(device)) throw std::runtime_error(device + " stays attached");
  if (status != 0) throw std::runtime_error("mkfs.exfat: " + output);
}

int InExfatMount(const std::string& device, const std::string& script, bool readOnly, const std::string& tz) {
  TempDir mount;
  std::string point = mount / "volume";
  if (ExitStatus("mkdir '" + point + "' && TZ='" + tz + "' mount.exfat-fuse " + (readOnly ? "-o ro " : "") + "'" + device +
                 "' '" + point + "'") != 0)
    return -1;
  // In braces, so that the script's own redirections stand.
  int status = ExitStatus("cd '" + point + "' && { " + script + "\n}");
  // Must come before mount goes out of scope, since TempDir's removal would otherwise descend into
  // the mounted volume.
  ExitStatus("umount '" + point + "'");
  return status;
}

int InExfatImage(const std::string& image, const std::string& script, bool readOnly, std::uint64_t offset,
                 std::uint64_t size, const std::string& tz) {
  std::string device = AttachLoop(image, offset, size);
  if (device.empty()) return -1;
  int status = InExfatMount(device, script, readOnly, tz);
  // A device that stays attached makes the result -1 even when the script succeeded.
  if (!DetachLoop(device)) return -1;
  return status;
}

std::string FsckExfat(const std::string& image, int* status, std::uint64_t offset, std::uint64_t size) {
  if (offset == 0 && size == 0) return Shell("fsck.exfat -n '" + image + "'", status);
  std::string device = AttachLoop(image, offset, size);
  if (device.empty()) {
    *status = -1;
    return "no loop device";
  }
  std::string output = Shell("fsck.exfat -n '" + device + "'", status);
  // The output is still returned here, but status becomes -1; status must therefore point to an
  // int.
  if (!DetachLoop(device)) *status = -1;
  return output;
}

std::size_t ExfatSetAt(const std::string& bytes, const std::string& name) {
  std::string wanted;
  // Names are stored as UTF-16, low byte first, so "AB" is searched for as 41 00 42 00. One File
  // Name entry holds 15 characters.
  for (std::size_t i = 0; i < name.size() && i < 15; ++i) wanted += {name[i], '\0'};
  for (std::size_t at = bytes.find(wanted); at != std::string::npos; at = bytes.find(wanted, at + 1)) {
    // The name stands 2 bytes into a File Name entry that follows the Stream Extension and the
    // File entry; entries are 32-byte aligned.
    if (at % 32 != 2 || at < 66) continue;
    // A name found at 98 is in the entry at 96, with the Stream Extension at 64 and the File entry
    // at 32. Deleting a file clears the top bit of these type bytes, so a deleted set does not
    // match.
    std::size_t file = at - 66;
    if (static_cast<unsigned char>(bytes[at - 2]) == 0xC1 && static_cast<unsigned char>(bytes[file + 32]) == 0xC0 &&
        static_cast<unsigned char>(bytes[file]) == 0x85)
      return file;
  }
  return std::string::npos;
}

std::string ExfatSet(const std::string& bytes, std::size_t at) {
  // Byte 1 of the File entry counts its secondaries: 2 of them give 32 * 3 = 96 bytes. The offset
  // must be one that was found, not npos.
  return bytes.substr(at, 32 * (1 + static_cast<unsigned char>(bytes[at + 1])));
}

std::uint16_t ExfatSetChecksum(const std::string& set) { return exfat::SetChecksum(set, 0, set.size()); }

void ResetRun() {
  ResetRunState();
  platform::ResetDrives();
}

int CaptureRun(void (*routine)(), std::string& console) {
  platform::CaptureConsole(&console);
  // Throwing carries control out of the routine from any call depth and back to the catch below,
  // with the status.
  platform::SetEndHook([](int status) { throw RunEnded{status}; });
  int status = -1;
  try {
    routine();
  } catch (const RunEnded& ended) {
    status = ended.Status;
  }
  // Cleared so that no later end of a run throws where nothing catches it, and no pointer to the
  // caller's string is kept.
  platform::SetEndHook(nullptr);
  platform::CaptureConsole(nullptr);
  return status;
}

}  // namespace quillo::test
