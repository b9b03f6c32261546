/*
 * Starts processes, plain, detached or with pipes, and lists, names and waits for them.
 * StartProcess and StartProcessWithPipes put the child's process handle into a map guarded by a
 * mutex; ProcessHandle::Open later takes it out to wait on it, or ReleaseChild closes it. Whoever
 * starts a child should therefore do one of the two, or the handle stays open. PipeEnd owns one
 * end of a pipe and closes it when destroyed. The last function caps the memory this very process
 * may commit.
 */
#include "platform/process.h"
#include "process_seams.h"

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <psapi.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

#include "wide.h"

namespace platform {
namespace {

using win32::HandleToSlot;
using win32::SlotToHandle;

// The handles of the processes we started. A child's exit code stays readable only while a
// handle to it is open: a child that ends before anyone opens it for waiting would otherwise
// be gone with its code, where a POSIX child waits as a zombie. ProcessHandle::Open takes the
// handle over; ReleaseChild closes it.
std::mutex g_children_mutex;
// Each entry owns its handle, and the map is touched only under g_children_mutex.
std::map<std::uint32_t, HANDLE> g_children;

// Finds and removes the entry under one lock, so only one caller can get the handle, and that
// caller must close it. Null means that the pid has no entry.
HANDLE TakeChild(std::uint32_t pid) {
    std::lock_guard<std::mutex> lock(g_children_mutex);
    auto it = g_children.find(pid);
    if (it == g_children.end()) return nullptr;
    HANDLE h = it->second;
    g_children.erase(it);
    return h;
}


// `size` goes in as the capacity and comes back as the length without the terminator. A path that
// does not fit in the buffer gives an empty result, as does any other failure.
std::filesystem::path FullImageName(HANDLE process) {
    wchar_t buffer[520];
    DWORD size = static_cast<DWORD>(std::size(buffer));
    if (!::QueryFullProcessImageNameW(process, 0, buffer, &size)) return {};
    return std::filesystem::path(std::wstring(buffer, size));
}

// The limited query right is granted for more processes than the full one. The result is empty if
// the process is gone or may not be opened.
std::filesystem::path ImagePathOf(std::uint32_t pid) {
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return {};
    auto path = FullImageName(h);
    ::CloseHandle(h);
    return path;
}

}  // namespace

// A name that is too long is cut and the buffer's size returned, so only a result below that size
// is complete. A path of 700 characters fills the first 512, then fits in 1024.
std::filesystem::path ExecutablePath() {
    std::wstring buffer(512, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) return std::filesystem::path(buffer.substr(0, n));
        buffer.resize(buffer.size() * 2);
    }
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

// Ends the process at once, without destructors or exit handlers. The exit code has the high bits
// of an NTSTATUS error and the signal in its low 16 bits: signal 11 gives 0xC000000B. ExitProcess
// is reached only if the first call returns.
void EndAsCrash(int signal) {
    ::TerminateProcess(::GetCurrentProcess(), 0xC0000000u | (static_cast<unsigned>(signal) & 0xFFFFu));
    ::ExitProcess(0xC0000000u | (static_cast<unsigned>(signal) & 0xFFFFu));
}

// ---- starting -------------------------------------------------------------------------------

namespace {

// The program's own name is quoted like every argument, so a path with blanks stays whole.
std::wstring CommandLineOf(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    std::string command = QuoteCommandLineArgument(program.string());
    for (const auto& a : arguments) command += " " + QuoteCommandLineArgument(a);
    return win32::Wide(command);
}

}  // namespace

// Returns 0 or an errno value; `pid` is written only on success. The child's handle stays in
// g_children until ProcessHandle::Open or ReleaseChild takes it.
int StartProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::filesystem::path& working_folder, std::uint32_t& pid) {
    // CreateProcessW may modify the command line in place, so it has to be a writable string of
    // our own.
    std::wstring line = CommandLineOf(program, arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // No handle is inherited: sockets and files of the core must never leak into the game.
    // A process group of its own keeps our console's Ctrl+C from reaching it.
    const std::wstring folder = working_folder.wstring();
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP, nullptr,
                          folder.empty() ? nullptr : folder.c_str(), &startup, &info)) {
        return win32::LastErrno();
    }
    ::CloseHandle(info.hThread);
    pid = static_cast<std::uint32_t>(info.dwProcessId);
    std::lock_guard<std::mutex> lock(g_children_mutex);
    // Indexing creates a null entry for a new pid, so this closes something only when an older
    // handle would be lost by the overwrite.
    if (HANDLE old = g_children[pid]) ::CloseHandle(old);
    g_children[pid] = info.hProcess;
    return 0;
}

// The child gets no console of ours, and both of its handles are closed here. It never enters
// g_children, so its exit code is not kept for anyone.
int StartDetachedProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    std::wstring line = CommandLineOf(program, arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                          DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &info)) {
        return win32::LastErrno();
    }
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return 0;
}

// ---- starting with pipes --------------------------------------------------------------------

PipeEnd::~PipeEnd() { Close(); }

// The source is left at -1, so only one of the two objects closes the handle.
PipeEnd::PipeEnd(PipeEnd&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
    // Without this test, assigning an object to itself would close the handle it is meant to keep.
    if (this != &other) {
        Close();
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

// Blocks until data or the end of the stream comes. The request is capped at 0x7FFFFFFF because
// long has 32 bits on Windows, and a larger count would turn negative. Fewer bytes than asked for
// is a normal result.
long PipeEnd::Read(void* buffer, std::size_t size) {
    if (handle_ == -1) return -1;
    DWORD got = 0;
    const DWORD want = size > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<DWORD>(size);
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, want, &got, nullptr)) {
        // The writer closed its end: the end of the stream, not a failure.
        return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    return static_cast<long>(got);
}

// Returns true only when every byte was written; after a failure part of the data may already have
// gone out. With no data the result just tells whether the end is open.
bool PipeEnd::WriteAll(const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (handle_ != -1 && done < size) {
        const std::size_t rest = size - done;
        DWORD wrote = 0;
        // A successful write of zero bytes also counts as failure, since the loop would otherwise
        // never advance.
        if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), bytes + done,
                         rest > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<DWORD>(rest), &wrote, nullptr) ||
            wrote == 0) {
            return false;
        }
        done += wrote;
    }
    return handle_ != -1;
}

void PipeEnd::Close() {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
}

namespace {

// A pipe whose end `child_end` (0 read, 1 write) is inheritable and the other is not.
bool OpenChildPipe(HANDLE ends[2], int child_end) {
    // Both ends start inheritable, since CreatePipe takes one set of attributes. `1 - child_end`
    // then picks ours: for child_end 0, the child's input, the flag is cleared on ends[1], the
    // write end.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!::CreatePipe(&ends[0], &ends[1], &inherit, 0)) return false;
    ::SetHandleInformation(ends[1 - child_end], HANDLE_FLAG_INHERIT, 0);
    return true;
}

// Null ends are skipped, so a pair that was never created can be passed too.
void CloseBoth(HANDLE ends[2]) {
    for (int i = 0; i < 2; ++i) {
        if (ends[i]) ::CloseHandle(ends[i]);
        ends[i] = nullptr;
    }
}

}  // namespace

// Returns 0 or an errno value, and writes `pid` and `pipes` only on success. The caller then owns
// our ends through `pipes`, while the process handle goes into g_children as in StartProcess.
// Output and error are separate pipes, so reading one to its end while the child fills the other
// can block both sides.
int StartProcessWithPipes(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                          const std::filesystem::path& working_folder, bool with_input, std::uint32_t& pid,
                          ChildPipes& pipes) {
    HANDLE in[2] = {nullptr, nullptr}, out[2] = {nullptr, nullptr}, err[2] = {nullptr, nullptr};
    // The tests stop at the first failure, and later pairs are still null. The error is saved
    // before the cleanup can change it.
    if ((with_input && !OpenChildPipe(in, 0)) || !OpenChildPipe(out, 1) || !OpenChildPipe(err, 1)) {
        const int error = win32::LastErrno();
        CloseBoth(in);
        CloseBoth(out);
        CloseBoth(err);
        return error;
    }
    if (!with_input) {
        // No pipe: an empty input of its own, so that no handle of ours but the three is needed.
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        in[0] = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                              0, nullptr);
        if (in[0] == INVALID_HANDLE_VALUE) {
            const int error = win32::LastErrno();
            in[0] = nullptr;
            CloseBoth(out);
            CloseBoth(err);
            return error;
        }
    }
    // Only the three handles of the child's streams are inherited, even while other threads of
    // ours start children of their own with handles marked inheritable.
    HANDLE inherited[3] = {in[0], out[1], err[1]};
    // This call fails by design and yields only the size needed.
    SIZE_T list_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    // The string serves as raw storage for the list, so it must stay alive and keep its size until
    // the list is deleted.
    std::string list_storage(list_size, '\0');
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
    bool listed = ::InitializeProcThreadAttributeList(list, 1, 0, &list_size);
    // Only the address of `inherited` is stored, so the array has to exist until CreateProcessW
    // has returned.
    if (listed && !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                               sizeof inherited, nullptr, nullptr)) {
        ::DeleteProcThreadAttributeList(list);
        listed = false;
    }
    if (!listed) {
        const int error = win32::LastErrno();
        CloseBoth(in);
        CloseBoth(out);
        CloseBoth(err);
        return error;
    }
    std::string command = QuoteCommandLineArgument(win32::Utf8(program.wstring()));
    for (const auto& a : arguments) command += " " + QuoteCommandLineArgument(a);
    std::wstring line = win32::Wide(command);
    STARTUPINFOEXW startup{};
    // The size of the extended structure, not of the plain one inside it, goes with
    // EXTENDED_STARTUPINFO_PRESENT.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in[0];
    startup.StartupInfo.hStdOutput = out[1];
    startup.StartupInfo.hStdError = err[1];
    startup.lpAttributeList = list;
    PROCESS_INFORMATION info{};
    const std::wstring folder = working_folder.wstring();
    // A group of its own, unlike on POSIX: Ctrl+Break reaches a process only as a group's leader.
    const BOOL started =
        ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                         CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                         folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &info);
    // Read at once, before the cleanup calls can replace the last error.
    const int error = started ? 0 : win32::LastErrno();
    ::DeleteProcThreadAttributeList(list);
    // Our copies of the child's ends are closed whether or not it started. A write end kept here
    // would stop PipeEnd::Read from ever reporting the end of the child's output.
    if (in[0]) ::CloseHandle(in[0]);
    ::CloseHandle(out[1]);
    ::CloseHandle(err[1]);
    if (!started) {
        if (in[1]) ::CloseHandle(in[1]);
        ::CloseHandle(out[0]);
        ::CloseHandle(err[0]);
        return error;
    }
    ::CloseHandle(info.hThread);
    pid = static_cast<std::uint32_t>(info.dwProcessId);
    {
        std::lock_guard<std::mutex> lock(g_children_mutex);
        if (HANDLE old = g_children[pid]) ::CloseHandle(old);
        g_children[pid] = info.hProcess;
    }
    // Without input, in[1] is null, and PipeEnd's mark for a closed end is -1, so a null must not
    // be wrapped as if it were a handle. Each assignment also closes whatever the caller's object
    // held before.
    pipes.input = in[1] ? PipeEnd(reinterpret_cast<std::intptr_t>(in[1])) : PipeEnd();
    pipes.output = PipeEnd(reinterpret_cast<std::intptr_t>(out[0]));
    pipes.error = PipeEnd(reinterpret_cast<std::intptr_t>(err[0]));
    return 0;
}

// Runs the line through the command interpreter and collects its standard output alone. Returns -1
// if it could not be started, otherwise what _pclose reports once the command has ended.
int RunShellCommand(const std::string& command_line, std::string& output) {
    output.clear();
    // Binary mode keeps the bytes as written: a line end of CR LF stays two characters.
    FILE* pipe = ::_wpopen(win32::Wide(command_line).c_str(), L"rb");
    if (!pipe) return -1;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    return ::_pclose(pipe);
}

// Does nothing if ProcessHandle::Open already took the handle. Closing it does not end the child,
// but its exit code can be lost.
void ReleaseChild(std::uint32_t pid) {
    if (HANDLE h = TakeChild(pid)) ::CloseHandle(h);
}

// ShellExecuteW's convention is that a value above 32 means success. If the seam takes the call,
// its own result is returned and the shell is not asked.
int OpenUrl(const std::string& url, const std::function<bool()>&) {
    if (int seam = 0; OpenUrlThroughSeam(url, seam)) return seam;
    // The shell answers at once; the result's convention is the one the portable code follows.
    const auto rc = reinterpret_cast<std::intptr_t>(
        ::ShellExecuteW(nullptr, L"open", win32::Wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return static_cast<int>(rc);
}

// ---- listing --------------------------------------------------------------------------------

std::vector<ProcessInfo> ListProcesses() {
    std::vector<ProcessInfo> out;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return out;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure's size is filled in first.
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == 0) continue;  // the idle process
        ProcessInfo info;
        info.pid = entry.th32ProcessID;
        info.parent_pid = entry.th32ParentProcessID;
        info.image_name = win32::Utf8(entry.szExeFile);
        // The name comes from the snapshot, but the path needs the process to be opened, so it
        // stays empty for one that has ended or denies access.
        info.image_path = ImagePathOf(info.pid);
        out.push_back(std::move(info));
    }
    ::CloseHandle(snapshot);
    FilterAndSort(out);
    return out;
}

std::filesystem::path ProcessImagePath(std::uint32_t pid) { return ImagePathOf(pid); }

// AccessDenied means that the process exists but may not be opened; any other failure to open
// counts as Gone. Named can still come with an empty name, when the image query itself fails.
ImageName ProcessImageName(std::uint32_t pid, std::string& name) {
    name.clear();
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED ? ImageName::AccessDenied : ImageName::Gone;
    name = win32::Utf8(FullImageName(h).filename().wstring());
    ::CloseHandle(h);
    return ImageName::Named;
}

// ---- waiting --------------------------------------------------------------------------------

ProcessHandle::~ProcessHandle() { Close(); }

// Prefers the handle kept since the start, which works even if the child has already ended. Any
// other process is opened by pid, with rights to wait and to read the exit code. Taking the kept
// handle makes this object its owner.
bool ProcessHandle::Open(std::uint32_t pid) {
    Close();
    if (pid == 0) return false;
    HANDLE h = TakeChild(pid);
    if (!h) h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return false;
    fd_ = HandleToSlot(h);
    pid_ = pid;
    // Results of a process opened earlier are dropped; otherwise WaitFor would report the new one
    // as ended.
    reaped_ = false;
    have_code_ = false;
    code_ = 0;
    return true;
}

// A negative time-out waits without limit and 0 only polls. Once Ended has been returned, later
// calls repeat it without asking the system until Close or another Open.
ProcessHandle::Wait ProcessHandle::WaitFor(int timeout_ms) {
    if (fd_ < 0) return Wait::Failed;
    if (reaped_) return Wait::Ended;
    const DWORD r = ::WaitForSingleObject(SlotToHandle(fd_), timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    if (r == WAIT_TIMEOUT) return Wait::Running;
    if (r != WAIT_OBJECT_0) return Wait::Failed;
    DWORD code = 0;
    // The code is read only after the wait has succeeded, because a running process yields 259,
    // which could also be a real exit code. If reading fails, the result is still Ended, with
    // have_code_ false.
    if (::GetExitCodeProcess(SlotToHandle(fd_), &code)) {
        have_code_ = true;
        code_ = code;
    }
    reaped_ = true;
    return Wait::Ended;
}

// Closing does not end the process. The stored exit code stays in place until the next Open.
void ProcessHandle::Close() {
    if (fd_ < 0) return;
    ::CloseHandle(SlotToHandle(fd_));
    fd_ = -1;
}

bool LimitAddressSpaceGrowth(std::uint64_t extra_bytes) {
    // A job object's per-process memory limit bounds the committed memory: what is committed
    // now plus `extra_bytes`. The process stays in the job until it ends.
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                sizeof counters)) {
        return false;
    }
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (!job) return false;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit{};
    limit.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    // With 200 MiB committed now and 100 MiB extra, the limit is 300 MiB, and a commit beyond it
    // fails.
    limit.ProcessMemoryLimit = static_cast<SIZE_T>(counters.PrivateUsage + extra_bytes);
    // The limit is set before the process joins, so a failure there leaves the process outside the
    // job.
    const bool ok = ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limit, sizeof limit) &&
                    ::AssignProcessToJobObject(job, ::GetCurrentProcess());
    if (!ok) ::CloseHandle(job);  // on success the handle stays open: closing it could end the job
    return ok;
}

}  // namespace platform
