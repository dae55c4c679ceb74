#include "update/containment.hpp"

#include "update/handoff.hpp"
#include "util/checksum.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace glimmary::update::containment {

namespace {

using handoff::os_error_text;

constexpr unsigned kSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK;

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "the installer's process filter knows x86-64 and aarch64 only"
#endif

constexpr sock_filter stmt(std::uint16_t code, std::uint32_t k) {
  return sock_filter{code, 0, 0, k};
}
constexpr sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
  return sock_filter{code, jt, jf, k};
}

constexpr std::uint32_t kRefuse = SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA);
constexpr std::uint32_t kNoClone3 = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);

// Another architecture's calls (x32, i386 through int 0x80) would pass a filter of numbers, so
// they end the process. clone3 hides its flags behind a pointer: it answers ENOSYS, and the C
// library falls back to clone, whose flags are the first argument; only a thread passes.
constexpr std::array kFilter = {
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    jump(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
    stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
    jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 0, 1),
    stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_fork, 6, 0),
    jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_vfork, 5, 0),
#else
    // No fork or vfork calls here; two jumps that never match keep the offsets.
    jump(BPF_JMP | BPF_JA, 0, 0, 0),
    jump(BPF_JMP | BPF_JA, 0, 0, 0),
    jump(BPF_JMP | BPF_JA, 0, 0, 0),
    jump(BPF_JMP | BPF_JA, 0, 0, 0),
#endif
    jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 3, 0),
    jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 1, 0),
    stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    // clone: the low word of its flags.
    jump(BPF_JMP | BPF_JA, 2, 0, 0),
    stmt(BPF_RET | BPF_K, kNoClone3),
    stmt(BPF_RET | BPF_K, kRefuse),
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
    jump(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
    stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    stmt(BPF_RET | BPF_K, kRefuse),
};

std::expected<void, std::string> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
};

std::expected<FileId, int> file_id(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  return FileId{st.st_dev, st.st_ino, st.st_size};
}

}  // namespace

std::expected<installer::OpenFile, std::string> sealed_copy(int fd, std::string_view name) {
  const std::string label(name);
  installer::OpenFile memory(::memfd_create(label.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!memory) return std::unexpected(os_error_text(errno));
  std::array<char, 1 << 16> buffer{};
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    if (auto written = write_all(memory.fd(), buffer.data(), static_cast<std::size_t>(n));
        !written) {
      return std::unexpected(std::move(written.error()));
    }
    offset += n;
  }
  if (::fcntl(memory.fd(), F_ADD_SEALS, kSeals | F_SEAL_SEAL) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  // A file open for writing cannot be run: the copy is reopened read-only and the writable
  // descriptor dropped.
  installer::OpenFile readonly(
      ::open(fmt::format("/proc/self/fd/{}", memory.fd()).c_str(), O_RDONLY | O_CLOEXEC));
  if (!readonly) return std::unexpected(os_error_text(errno));
  return readonly;
}

bool is_sealed(int fd) {
  const int seals = ::fcntl(fd, F_GET_SEALS);
  return seals >= 0 && (static_cast<unsigned>(seals) & kSeals) == kSeals;
}

bool same_image_file(int running, const std::filesystem::path& expected) {
  installer::OpenFile file(
      ::open(expected.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (running < 0 || !file) return false;
  auto a = file_id(running);
  auto b = file_id(file.fd());
  if (!a || !b) return false;
  if (a->dev == b->dev && a->ino == b->ino) return true;
  // A sealed copy cannot have changed since it was made; its bytes must be the attempt's file.
  if (!is_sealed(running) || a->size != b->size) return false;
  auto da = util::checksum::sha256_fd(running);
  auto db = util::checksum::sha256_fd(file.fd());
  return da && db && *da == *db;
}

bool same_image(pid_t pid, const std::filesystem::path& expected) {
  installer::OpenFile running(
      ::open(fmt::format("/proc/{}/exe", pid).c_str(), O_RDONLY | O_CLOEXEC));
  return same_image_file(running.fd(), expected);
}

bool enter_single_process() {
  sock_fprog program{static_cast<unsigned short>(kFilter.size()),
                     const_cast<sock_filter*>(kFilter.data())};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

void exec_fd(int fd, char* const argv[], char* const envp[]) {
  ::syscall(SYS_execveat, fd, "", argv, envp, AT_EMPTY_PATH);
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(in, line)) continue;
    // After the name in parentheses: the state, then the parent's id.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == parent) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

void kill_descendants() {
  const pid_t self = ::getpid();
  for (;;) {
    // Whatever has ended already is reaped first, so only the living are left to kill.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    const std::vector<pid_t> children = children_of(self);
    if (children.empty()) return;
    for (pid_t child : children) ::kill(child, SIGKILL);
    // Each one's own children come here when it dies, and are found on the next round.
    for (pid_t child : children) {
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

SubreaperScope::SubreaperScope() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

SubreaperScope::~SubreaperScope() {
  kill_descendants();
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

}  // namespace glimmary::update::containment
