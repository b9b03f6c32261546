#include "platform/process.h"
#include "process_seams.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

extern char** environ;

namespace platform {
namespace {

// waitid's id type for a pidfd (linux/wait.h), not in every C library's headers.
constexpr idtype_t kIdPidfd = static_cast<idtype_t>(3);

// Children that nobody waits for any more (their handle was closed before the end, or they were
// never followed, like Steam or the link handler). They are reaped as they end, so that a long
// shell process does not collect zombies.
std::mutex g_abandoned_mutex;
std::set<pid_t> g_abandoned;

void ReapAbandoned() {
    std::lock_guard<std::mutex> lock(g_abandoned_mutex);
    for (auto it = g_abandoned.begin(); it != g_abandoned.end();) {
        int status = 0;
        pid_t r = ::waitpid(*it, &status, WNOHANG);
        if (r == 0) {
            ++it;
        } else {
            it = g_abandoned.erase(it);  // reaped, or not ours to reap
        }
    }
}

void Abandon(pid_t pid) {
    std::lock_guard<std::mutex> lock(g_abandoned_mutex);
    g_abandoned.insert(pid);
}

void Unabandon(pid_t pid) {
    std::lock_guard<std::mutex> lock(g_abandoned_mutex);
    g_abandoned.erase(pid);
}

std::uint32_t CodeFromStatus(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status) & 0xFFu;
    return 0xC0000000u | (static_cast<std::uint32_t>(info.si_status) & 0xFFFFu);
}


bool EndsWithExeIgnoringCase(const std::string& name) {
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".exe";
}

// The last component of a path in either separator style (Wine gives Windows paths in argv[0]).
std::string BaseNameAnyStyle(const std::string& path) {
    auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ReadSmallFile(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > (1u << 16)) break;
    }
    ::close(fd);
    return true;
}

// The image of /proc/<pid>: the executable's path and base name, or argv[0] where that is all
// there is. The kernel's task name is never used: it is cut to 15 characters.
void ReadImage(const std::string& base, ProcessInfo& info) {
    std::error_code ec;
    std::string exe = std::filesystem::read_symlink(base + "/exe", ec).string();
    if (ec) exe.clear();
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0) {
        exe.resize(exe.size() - deleted.size());
    }
    std::string cmdline, argv0;
    if (ReadSmallFile(base + "/cmdline", cmdline)) argv0 = cmdline.substr(0, cmdline.find('\0'));

    std::string exe_name = BaseNameAnyStyle(exe);
    std::string arg_name = BaseNameAnyStyle(argv0);
    if (!exe.empty() && !(EndsWithExeIgnoringCase(arg_name) && !EndsWithExeIgnoringCase(exe_name))) {
        info.image_name = exe_name;
        info.image_path = exe;
    } else {
        // A Windows program under Wine runs as the loader; its own image is in argv[0], as a
        // Windows path that names no POSIX file, so its path stays unknown.
        info.image_name = arg_name;
        if (!argv0.empty() && argv0[0] == '/') info.image_path = argv0;
    }
}

}  // namespace

std::filesystem::path ExecutablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path{} : p;
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

void EndAsCrash(int signal) {
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    ::_exit(128 + signal);  // a signal that does not end the process
}

// ---- starting -------------------------------------------------------------------------------

namespace {

int Spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments,
          const std::filesystem::path& working_folder, bool own_session, std::uint32_t& pid) {
    std::vector<std::string> storage;
    storage.reserve(arguments.size() + 1);
    storage.push_back(program.string());
    for (const auto& a : arguments) storage.push_back(a);
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only the standard descriptors pass: sockets and files of the core opened without
    // close-on-exec must never leak into the game (it would hold our ports open).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!working_folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The command-line program blocks its stop signals on every thread; the child must not
    // inherit that mask, nor ignored signals, nor our process group.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    // A session of its own is a process group of its own too.
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                       (own_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP)));

    pid_t child = 0;
    int rc = ::posix_spawn(&child, storage[0].c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return rc;
    pid = static_cast<std::uint32_t>(child);
    return 0;
}

}  // namespace

int StartProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::filesystem::path& working_folder, std::uint32_t& pid) {
    ReapAbandoned();
    return Spawn(program, arguments, working_folder, /*own_session=*/false, pid);
}

int StartDetachedProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    ReapAbandoned();
    std::uint32_t pid = 0;
    if (int error = Spawn(program, arguments, {}, /*own_session=*/true, pid)) return error;
    ReleaseChild(pid);  // never waited for; reaped when it ends
    return 0;
}

void ReleaseChild(std::uint32_t pid) {
    Abandon(static_cast<pid_t>(pid));
    ReapAbandoned();
}

int OpenUrl(const std::string& url, const std::function<bool()>& stop) {
    if (int seam = 0; OpenUrlThroughSeam(url, seam)) return seam;
    std::uint32_t pid = 0;
    int rc = StartProcess("/usr/bin/xdg-open", {url}, {}, pid);
    if (rc == ENOENT) return 2;
    if (rc == EACCES || rc == EPERM) return 5;
    if (rc != 0) return 31;
    // xdg-open fails at once when no handler takes the link; a handler that keeps running has
    // taken it. Wait only briefly, and not at all once the caller is told to stop.
    ProcessHandle handle;
    if (!handle.Open(pid)) return 42;
    auto w = ProcessHandle::Wait::Running;
    for (int slice = 0; slice < 10 && w == ProcessHandle::Wait::Running && !(stop && stop()); ++slice) {
        w = handle.WaitFor(100);
    }
    if (w != ProcessHandle::Wait::Ended) return 42;
    std::uint32_t code = 0;
    if (handle.ExitCode(code) && code != 0) return 31;
    return 42;
}

// ---- listing --------------------------------------------------------------------------------

std::vector<ProcessInfo> ListProcesses() {
    ReapAbandoned();
    std::vector<ProcessInfo> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (dirent* e = ::readdir(dir)) {
        const char* name = e->d_name;
        if (*name < '1' || *name > '9') continue;
        char* end = nullptr;
        unsigned long pid = std::strtoul(name, &end, 10);
        if (*end != '\0' || pid == 0 || pid > 0xFFFFFFFFul) continue;
        const std::string base = std::string("/proc/") + name;

        std::string stat;
        if (!ReadSmallFile(base + "/stat", stat)) continue;  // gone meanwhile
        ProcessInfo info;
        info.pid = static_cast<std::uint32_t>(pid);
        // "pid (comm) state ppid ...": the task name may hold blanks and parentheses.
        auto close = stat.rfind(')');
        if (close != std::string::npos && close + 4 < stat.size()) {
            info.parent_pid = static_cast<std::uint32_t>(std::strtoul(stat.c_str() + close + 4, nullptr, 10));
        }

        ReadImage(base, info);
        out.push_back(std::move(info));
    }
    ::closedir(dir);
    FilterAndSort(out);
    return out;
}

std::filesystem::path ProcessImagePath(std::uint32_t pid) {
    ProcessInfo info;
    ReadImage("/proc/" + std::to_string(pid), info);
    return info.image_path;
}

ImageName ProcessImageName(std::uint32_t pid, std::string& name) {
    name.clear();
    const std::string base = "/proc/" + std::to_string(pid);
    std::string stat;
    if (!ReadSmallFile(base + "/stat", stat)) return ImageName::Gone;
    ProcessInfo info;
    ReadImage(base, info);
    // Both the executable link and the argument list unreadable: another user's process that
    // we may not inspect.
    if (info.image_name.empty() && ::access((base + "/cmdline").c_str(), R_OK) != 0) return ImageName::AccessDenied;
    name = info.image_name;
    return ImageName::Named;
}

// ---- waiting --------------------------------------------------------------------------------

ProcessHandle::~ProcessHandle() { Close(); }

bool ProcessHandle::Open(std::uint32_t pid) {
    Close();
    if (pid == 0) return false;
    // Through the system call: the C library of Debian 12 declares pidfd_open without C linkage.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) return false;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    fd_ = fd;
    pid_ = pid;
    reaped_ = false;
    have_code_ = false;
    code_ = 0;
    Unabandon(static_cast<pid_t>(pid));
    return true;
}

ProcessHandle::Wait ProcessHandle::WaitFor(int timeout_ms) {
    if (fd_ < 0) return Wait::Failed;
    if (reaped_) return Wait::Ended;
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    if (rc < 0) return errno == EINTR ? Wait::Running : Wait::Failed;
    if (rc == 0) return Wait::Running;
    // Ended. Collect the status now when the process is our child (only the parent can), so
    // that no zombie stays behind; for any other process the end is all there is to know.
    siginfo_t info{};
    if (::waitid(kIdPidfd, static_cast<id_t>(fd_), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
        have_code_ = true;
        code_ = CodeFromStatus(info);
    }
    reaped_ = true;
    return Wait::Ended;
}

void ProcessHandle::Close() {
    if (fd_ < 0) return;
    if (!reaped_) Abandon(static_cast<pid_t>(pid_));
    ::close(fd_);
    fd_ = -1;
    ReapAbandoned();
}

bool LimitAddressSpaceGrowth(std::uint64_t extra_bytes) {
    // The first field of /proc/self/statm is the address space in use, in pages.
    std::FILE* statm = std::fopen("/proc/self/statm", "re");
    if (!statm) return false;
    unsigned long long pages = 0;
    const bool read = std::fscanf(statm, "%llu", &pages) == 1;
    std::fclose(statm);
    if (!read) return false;
    const long page_size = sysconf(_SC_PAGESIZE);
    if (page_size <= 0) return false;
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages * static_cast<unsigned long long>(page_size) + extra_bytes);
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace platform
