#include "container_medium.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <libnbd.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace quillo::platform {

namespace {

bool Holds(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view text) {
  return bytes.size() >= at + text.size() && std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
}

std::uint32_t Be32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
         bytes[at + 3];
}

// A VHD footer (512 bytes, "conectix" first) whose checksum, the ones' complement of the sum
// of its bytes without the checksum field, holds.
bool VhdFooterChecks(std::span<const std::uint8_t> footer) {
  if (footer.size() < 512) return false;
  std::uint32_t sum = 0;
  for (std::size_t at = 0; at < 512; ++at)
    if (at < 64 || at >= 68) sum += footer[at];
  return ~sum == Be32(footer, 64);
}

}  // namespace

Container RecogniseContainer(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail) {
  if (Holds(head, 0, "QFI\xfb")) {
    if (head.size() < 8) return Container::Damaged;
    std::uint32_t version = Be32(head, 4);
    return version == 2 || version == 3 ? Container::Qcow2 : Container::Damaged;
  }
  if (Holds(head, 0, "vhdxfile")) return Container::Vhdx;
  if (head.size() >= 68 && head[64] == 0x7f && head[65] == 0x10 && head[66] == 0xda && head[67] == 0xbe)
    return Container::Vdi;
  if (Holds(head, 0, "KDMV") || Holds(head, 0, "# Disk DescriptorFile")) return Container::Vmdk;
  // A fixed VHD has its footer at the end only; a dynamic one also has a copy at the start.
  // Each that is there must check.
  bool atStart = Holds(head, 0, "conectix"), atEnd = tail.size() == 512 && Holds(tail, 0, "conectix");
  if (!atStart && !atEnd) return Container::Raw;
  if ((atStart && !VhdFooterChecks(head)) || (atEnd && !VhdFooterChecks(tail))) return Container::Damaged;
  return Container::Vhd;
}

std::string_view QemuFormat(Container container) {
  switch (container) {
    case Container::Qcow2: return "qcow2";
    case Container::Vhd: return "vpc";
    case Container::Vhdx: return "vhdx";
    case Container::Vdi: return "vdi";
    case Container::Vmdk: return "vmdk";
    case Container::Raw:
    case Container::Damaged: break;
  }
  return {};
}

namespace {

// No completion callback: libnbd's NBD_NULL_COMPLETION is a C compound literal, which C++ has
// not; the value-initialised struct is the same null callback.
constexpr nbd_completion_callback NoCompletion{};

// libnbd, loaded when the first such disk is opened: linked into the program it would bring
// its own dependencies (GnuTLS, libxml2, ICU) into every run, tens of milliseconds of loading
// for runs that never meet a virtual machine's disk, and a package that needs them all.
// Only its asynchronous calls are used, with a wait of our own (Connection::Run), since the
// run's signal handlers interrupt a wait and a signal must not fail a write.
struct Nbd {
  decltype(&nbd_create) Create = nullptr;
  decltype(&nbd_close) Close = nullptr;
  decltype(&nbd_aio_connect_socket) ConnectSocket = nullptr;
  decltype(&nbd_aio_is_connecting) IsConnecting = nullptr;
  decltype(&nbd_aio_is_ready) IsReady = nullptr;
  decltype(&nbd_aio_is_dead) IsDead = nullptr;
  decltype(&nbd_aio_is_closed) IsClosed = nullptr;
  decltype(&nbd_aio_get_fd) GetFd = nullptr;
  decltype(&nbd_aio_get_direction) GetDirection = nullptr;
  decltype(&nbd_aio_notify_read) NotifyRead = nullptr;
  decltype(&nbd_aio_notify_write) NotifyWrite = nullptr;
  decltype(&nbd_get_size) GetSize = nullptr;
  decltype(&nbd_is_read_only) IsReadOnly = nullptr;
  decltype(&nbd_can_flush) CanFlush = nullptr;
  decltype(&nbd_aio_pread) Pread = nullptr;
  decltype(&nbd_aio_pwrite) Pwrite = nullptr;
  decltype(&nbd_aio_flush) Flush = nullptr;
  decltype(&nbd_aio_disconnect) Disconnect = nullptr;
  decltype(&nbd_aio_command_completed) Completed = nullptr;
};

template <typename Call>
bool Bind(void* library, const char* name, Call& call) {
  call = reinterpret_cast<Call>(dlsym(library, name));
  return call != nullptr;
}

// The calls, or null when libnbd is not installed (or not whole).
const Nbd* LoadNbd() {
  static Nbd calls;
  static bool loaded = [] {
    void* l = dlopen("libnbd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (l == nullptr) return false;
    Nbd& c = calls;
    return Bind(l, "nbd_create", c.Create) && Bind(l, "nbd_close", c.Close) &&
           Bind(l, "nbd_aio_connect_socket", c.ConnectSocket) && Bind(l, "nbd_aio_is_connecting", c.IsConnecting) &&
           Bind(l, "nbd_aio_is_ready", c.IsReady) && Bind(l, "nbd_aio_is_dead", c.IsDead) &&
           Bind(l, "nbd_aio_is_closed", c.IsClosed) && Bind(l, "nbd_aio_get_fd", c.GetFd) &&
           Bind(l, "nbd_aio_get_direction", c.GetDirection) && Bind(l, "nbd_aio_notify_read", c.NotifyRead) &&
           Bind(l, "nbd_aio_notify_write", c.NotifyWrite) && Bind(l, "nbd_get_size", c.GetSize) &&
           Bind(l, "nbd_is_read_only", c.IsReadOnly) && Bind(l, "nbd_can_flush", c.CanFlush) &&
           Bind(l, "nbd_aio_pread", c.Pread) && Bind(l, "nbd_aio_pwrite", c.Pwrite) &&
           Bind(l, "nbd_aio_flush", c.Flush) && Bind(l, "nbd_aio_disconnect", c.Disconnect) &&
           Bind(l, "nbd_aio_command_completed", c.Completed);
  }();
  return loaded ? &calls : nullptr;
}

// A libnbd handle, driven by a wait of our own.
struct Connection {
  const Nbd& Call;
  nbd_handle* Handle;

  // Moves the connection on until done() holds; false when it died or closed first. A wait
  // that a signal interrupts is taken up again.
  template <typename Done>
  bool Run(Done done) const {
    while (!done()) {
      if (Call.IsDead(Handle) == 1 || Call.IsClosed(Handle) == 1) return false;
      unsigned direction = Call.GetDirection(Handle);
      pollfd wait {Call.GetFd(Handle), 0, 0};
      if (direction & LIBNBD_AIO_DIRECTION_READ) wait.events |= POLLIN;
      if (direction & LIBNBD_AIO_DIRECTION_WRITE) wait.events |= POLLOUT;
      if (wait.fd < 0 || wait.events == 0) return false;
      int ready = poll(&wait, 1, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return false;
      if ((direction & LIBNBD_AIO_DIRECTION_READ) && (wait.revents & (POLLIN | POLLHUP | POLLERR)))
        Call.NotifyRead(Handle);
      else if ((direction & LIBNBD_AIO_DIRECTION_WRITE) && (wait.revents & (POLLOUT | POLLHUP | POLLERR)))
        Call.NotifyWrite(Handle);
    }
    return true;
  }

  // Waits for the command; whether it succeeded.
  bool Finish(std::int64_t cookie) const {
    if (cookie < 0) return false;
    int result = 0;
    bool ran = Run([&] { return (result = Call.Completed(Handle, static_cast<std::uint64_t>(cookie))) != 0; });
    return ran && result == 1;
  }
};

// Waits until the qemu-nbd of the run has ended, so that it leaves no zombie and has closed
// the image.
void WaitForEnd(pid_t server) {
  int status;
  while (waitpid(server, &status, 0) < 0 && errno == EINTR) {
  }
}

// The disk that a qemu-nbd of the run serves. Reads go through a cache of whole blocks, each
// miss fetching the blocks after it too, in requests that travel together: a run reads its
// directories and FAT mostly in order, and one round trip per cluster would cost more than
// the reads themselves. Writes go straight through and keep the cache as the disk is.
class ContainerMedium final : public Medium {
 public:
  ContainerMedium(Connection nbd, int fd, pid_t server, bool writeProtected, std::uint64_t size)
      : nbd_(nbd), fd_(fd), server_(server), writeProtected_(writeProtected), size_(size) {
    cache_.reserve(Capacity);  // a block found stays where it is while others are fetched
  }

  ~ContainerMedium() override {
    // A clean end: qemu-nbd closes the image (qcow2's refcounts and dirty flag) and, being
    // served one connection, ends when it closes.
    if (nbd_.Call.Disconnect(nbd_.Handle, 0) == 0) nbd_.Run([] { return false; });
    nbd_.Call.Close(nbd_.Handle);
    WaitForEnd(server_);
    close(fd_);
  }

  DosError Read(std::uint64_t offset, std::span<std::uint8_t> into) override {
    if (offset > size_ || into.size() > size_ - offset) return SectorNotFound;
    std::size_t done = 0;
    while (done < into.size()) {
      std::uint64_t at = offset + done;
      std::uint64_t block = at - at % Block;
      const Cached* cached = Find(block);
      if (cached == nullptr && (cached = Fetch(block)) == nullptr) return ReadFault;
      std::size_t from = static_cast<std::size_t>(at - block);
      std::size_t length = std::min(into.size() - done, cached->Bytes.size() - from);
      std::memcpy(into.data() + done, cached->Bytes.data() + from, length);
      done += length;
    }
    return Success;
  }

  DosError Write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    if (writeProtected_) return WriteProtected;
    if (offset > size_ || bytes.size() > size_ - offset) return SectorNotFound;
    bool written = nbd_.Finish(nbd_.Call.Pwrite(nbd_.Handle, bytes.data(), bytes.size(), offset, NoCompletion, 0));
    for (Cached& cached : cache_) {
      if (cached.Bytes.empty() || cached.At >= offset + bytes.size() || cached.At + cached.Bytes.size() <= offset)
        continue;
      if (!written) {
        cached.Bytes.clear();  // what the disk holds there now is not known
        continue;
      }
      std::uint64_t from = std::max(offset, cached.At), to = std::min(offset + bytes.size(), cached.At + cached.Bytes.size());
      std::memcpy(cached.Bytes.data() + (from - cached.At), bytes.data() + (from - offset), to - from);
    }
    if (!written) return WriteFault;
    written_ = true;
    return Success;
  }

  DosError Flush() override {
    if (!written_) return Success;
    if (nbd_.Call.CanFlush(nbd_.Handle) == 1 && !nbd_.Finish(nbd_.Call.Flush(nbd_.Handle, NoCompletion, 0)))
      return WriteFault;
    written_ = false;
    return Success;
  }

  std::uint64_t Size() const override { return size_; }
  bool IsWriteProtected() const override { return writeProtected_; }

 private:
  static constexpr std::uint64_t Block = 64 << 10;
  static constexpr std::size_t Ahead = 8;      // blocks fetched by one miss
  static constexpr std::size_t Capacity = 64;  // blocks kept: 4 MB

  struct Cached {
    std::uint64_t At = 0;
    std::vector<std::uint8_t> Bytes;  // empty: a free slot
    std::uint64_t Used = 0;
  };

  const Cached* Find(std::uint64_t block) {
    for (Cached& cached : cache_)
      if (!cached.Bytes.empty() && cached.At == block) {
        cached.Used = ++clock_;
        return &cached;
      }
    return nullptr;
  }

  Cached& Slot() {
    if (cache_.size() < Capacity) return cache_.emplace_back();
    return *std::min_element(cache_.begin(), cache_.end(),
                             [](const Cached& a, const Cached& b) { return a.Used < b.Used; });
  }

  // Reads the block, and those after it that are not held, together; the block, or null
  // when it cannot be read.
  const Cached* Fetch(std::uint64_t block) {
    struct Request {
      std::uint64_t At;
      std::vector<std::uint8_t> Bytes;
      std::int64_t Cookie;
    };
    std::vector<Request> requests;
    for (std::size_t i = 0; i < Ahead; ++i) {
      std::uint64_t at = block + i * Block;
      if (at >= size_) break;
      if (i > 0 && Find(at) != nullptr) break;
      Request& request = requests.emplace_back();
      request.At = at;
      request.Bytes.resize(static_cast<std::size_t>(std::min(Block, size_ - at)));
      request.Cookie = nbd_.Call.Pread(nbd_.Handle, request.Bytes.data(), request.Bytes.size(), at, NoCompletion, 0);
      if (request.Cookie < 0) {
        requests.pop_back();
        break;
      }
    }
    const Cached* wanted = nullptr;
    bool alive = true;
    for (Request& request : requests) {
      int result = 0;
      alive = alive && nbd_.Run([&] {
        return (result = nbd_.Call.Completed(nbd_.Handle, static_cast<std::uint64_t>(request.Cookie))) != 0;
      });
      if (!alive) {
        // The connection died with reads under way: libnbd may still hold their buffers,
        // which therefore live as long as the handle.
        lost_.push_back(std::move(request.Bytes));
        continue;
      }
      if (result != 1) continue;  // failed: left to be read again when asked for
      Cached& slot = Slot();
      slot.At = request.At;
      slot.Bytes = std::move(request.Bytes);
      slot.Used = ++clock_;
      if (request.At == block) wanted = &slot;
    }
    // Slot may have given a later block the place of the wanted one.
    return wanted != nullptr && wanted->At == block && !wanted->Bytes.empty() ? wanted : nullptr;
  }

  Connection nbd_;
  int fd_;  // the file as checked, which holds the caller's flock lock
  pid_t server_;
  bool writeProtected_;
  std::uint64_t size_;
  bool written_ = false;
  std::vector<Cached> cache_;
  std::uint64_t clock_ = 0;
  std::vector<std::vector<std::uint8_t>> lost_;
};

// Whether one of the descriptors of the process is the file. The folder is read only where it
// lies on procfs, and each descriptor is looked at through it: a /proc put in place of the
// real one (a tmpfs in a mount namespace) could show any file there.
bool HoldsFile(pid_t process, const struct stat& file) {
  constexpr long ProcSuperMagic = 0x9fa0;
  std::string dir = "/proc/" + std::to_string(process) + "/fd";
  int folder = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  struct statfs fs {};
  DIR* fds = fstatfs(folder, &fs) == 0 && fs.f_type == ProcSuperMagic ? fdopendir(folder) : nullptr;
  if (fds == nullptr) {
    close(folder);
    return false;
  }
  bool found = false;
  while (!found) {
    const dirent* entry = readdir(fds);
    if (entry == nullptr) break;
    struct stat st {};
    if (entry->d_name[0] != '.' && fstatat(folder, entry->d_name, &st, 0) == 0)
      found = st.st_dev == file.st_dev && st.st_ino == file.st_ino;
  }
  closedir(fds);
  return found;
}

void Reap(pid_t server) {
  kill(server, SIGTERM);
  WaitForEnd(server);
}

}  // namespace

DosError OpenContainer(int fd, const std::string& path, Container container, bool writeProtected,
                       std::unique_ptr<Medium>& medium) {
  struct stat file {};
  std::string_view format = QemuFormat(container);
  if (fstat(fd, &file) != 0 || format.empty()) {
    close(fd);
    return DriveNotReady;
  }

  // A listening socket with an abstract name the kernel picks, connected to before qemu-nbd
  // starts, so that the first connection it takes is this one.
  int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listening < 0) {
    close(fd);
    return DriveNotReady;
  }
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  socklen_t length = sizeof address.sun_family;
  int client = -1;
  if (bind(listening, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(listening, 1) == 0 &&
      (length = sizeof address, getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) == 0))
    client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    if (client >= 0) close(client);
    close(listening);
    close(fd);
    return DriveNotReady;
  }

  // Everything the child needs is made before the fork.
  std::string formatWord(format);
  std::vector<std::string> words = {"qemu-nbd", "-f", formatWord, "--cache=writeback", "--aio=threads"};
  if (writeProtected) words.push_back("--read-only");
  words.push_back("--");
  words.push_back(path);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    std::string_view text(*variable);
    if (text.starts_with("LISTEN_PID=") || text.starts_with("LISTEN_FDS=") || text.starts_with("LISTEN_FDNAMES="))
      continue;
    variables.emplace_back(text);
  }
  variables.emplace_back("LISTEN_FDS=1");
  variables.emplace_back("LISTEN_PID=" + std::string(20, '\0'));
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  char* listenPid = variables.back().data() + std::strlen("LISTEN_PID=");
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t parent = getpid();
  pid_t server = null < 0 ? -1 : fork();
  if (server == 0) {
    // The child: qemu-nbd ends with the run that started it (SIGTERM is its clean end), also
    // when the run is killed before this line.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
    // A group of its own, so that a break typed at the run's terminal does not end it before
    // the run's last writes reach it.
    if (setpgid(0, 0) != 0) _exit(127);
    // The run's mask and ignored signals are not the server's: one that kept SIGTERM held or
    // ignored would not end at the run's SIGTERM, and the run would wait for it for ever.
    sigset_t none;
    if (sigemptyset(&none) != 0 || sigprocmask(SIG_SETMASK, &none, nullptr) != 0) _exit(127);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
      if (::signal(signal, SIG_DFL) == SIG_ERR) _exit(127);
    if (dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(127);
    // Socket activation: the listening socket is descriptor 3.
    if (listening == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(listening, 3) != 3) _exit(127);
    char digits[20];
    int count = 0;
    for (pid_t self = getpid(); self > 0 && count < 20; self /= 10) digits[count++] = static_cast<char>('0' + self % 10);
    for (int i = 0; i < count; ++i) listenPid[i] = digits[count - 1 - i];
    execvpe("qemu-nbd", argv.data(), envp.data());
    _exit(127);
  }
  if (null >= 0) close(null);
  close(listening);
  if (server < 0) {
    close(client);
    close(fd);
    return DriveNotReady;
  }

  // libnbd loads while qemu-nbd starts, which takes longer. When qemu-nbd cannot open the
  // image (damaged, held, missing), it ends, and the handshake fails on the closed connection.
  const Nbd* calls = LoadNbd();
  nbd_handle* handle = calls != nullptr ? calls->Create() : nullptr;
  if (handle == nullptr) {
    close(client);
    close(fd);
    Reap(server);
    return DriveNotReady;
  }
  Connection nbd {*calls, handle};
  std::int64_t size = -1;
  if (nbd.Call.ConnectSocket(handle, client) == 0 && nbd.Run([&] { return nbd.Call.IsConnecting(handle) != 1; }) &&
      nbd.Call.IsReady(handle) == 1)
    size = nbd.Call.GetSize(handle);
  bool ready = size > 0 && HoldsFile(server, file) && (writeProtected || nbd.Call.IsReadOnly(handle) == 0);
  if (!ready) {
    nbd.Call.Close(handle);
    close(fd);
    Reap(server);
    return DriveNotReady;
  }
  medium = std::make_unique<ContainerMedium>(nbd, fd, server, writeProtected, static_cast<std::uint64_t>(size));
  return Success;
}

}  // namespace quillo::platform
