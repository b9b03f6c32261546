/*
 * Runs one child process with its output and error streams, and on request its input, on anonymous
 * pipes. Start creates the pipes, lets the child inherit its own ends alone, and stores our ends
 * and the process handle as integer slots, where a negative value means closed. From then on Write
 * and CloseInput feed the child, Read drains one stream until it returns 0, and Ended polls for
 * the exit code. The destructor ends a child that is still running, so the object must outlive the
 * work the child is meant to finish.
 */
#include "platform/piped_child.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>

#include "platform/process.h"
#include "wide.h"

namespace platform {
namespace {

using win32::HandleToSlot;
using win32::SlotToHandle;

// The slot is passed by reference and reset to -1, so closing it a second time does nothing; the
// destructor relies on this after an earlier CloseInput or CloseOutput.
void CloseSlot(int& slot) {
    if (slot >= 0) ::CloseHandle(SlotToHandle(slot));
    slot = -1;
}

// A pipe whose child end alone can be inherited.
bool MakePipe(HANDLE& ours, HANDLE& childs, bool child_reads) {
    // CreatePipe applies one set of attributes to both ends, so both start inheritable and ours is
    // switched back below. A child that also held our end of its input would keep that pipe open
    // and never see it end.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inheritable, 0)) return false;
    ours = child_reads ? write_end : read_end;
    childs = child_reads ? read_end : write_end;
    ::SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
    return true;
}

// Accepts both marks of a missing handle, null and INVALID_HANDLE_VALUE, and leaves null behind,
// so the same variables can be passed again without a double close.
void CloseHandles(std::initializer_list<HANDLE*> handles) {
    for (HANDLE* h : handles) {
        if (*h && *h != INVALID_HANDLE_VALUE) ::CloseHandle(*h);
        *h = nullptr;
    }
}

}  // namespace

PipedChild::~PipedChild() {
    CloseInput();
    if (process_ >= 0) {
        HANDLE process = SlotToHandle(process_);
        // A wait of zero only asks whether the child has ended. TerminateProcess merely begins the
        // ending, hence the endless wait after it; the exit code is 128 + 9 = 137.
        if (!reaped_ && ::WaitForSingleObject(process, 0) != WAIT_OBJECT_0) {
            ::TerminateProcess(process, 128 + 9);
            ::WaitForSingleObject(process, INFINITE);
        }
        CloseSlot(process_);
    }
    CloseSlot(output_);
    CloseSlot(error_);
}

// Returns 0 or an errno value. The members are set only after the process exists, so a failed
// start leaves the object as it was.
int PipedChild::Start(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      const std::filesystem::path& working_folder, bool with_input) {
    if (started()) return EBUSY;
    HANDLE in_ours = nullptr, in_child = nullptr, out_ours = nullptr, out_child = nullptr;
    HANDLE err_ours = nullptr, err_child = nullptr;
    // The error code is an argument, so it is read before the handles are closed and closing them
    // cannot overwrite it.
    auto fail = [&](int e) {
        CloseHandles({&in_ours, &in_child, &out_ours, &out_child, &err_ours, &err_child});
        return e;
    };
    if (with_input) {
        if (!MakePipe(in_ours, in_child, true)) return fail(win32::LastErrno());
    } else {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        // Reading from NUL reports the end of the file at once, so a child that reads its input
        // does not hang.
        in_child = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                 OPEN_EXISTING, 0, nullptr);
        if (in_child == INVALID_HANDLE_VALUE) return fail(win32::LastErrno());
    }
    if (!MakePipe(out_ours, out_child, false) || !MakePipe(err_ours, err_child, false))
        return fail(win32::LastErrno());

    // Only the three handles of the child's streams are inherited, even while other threads of
    // ours start children of their own with handles marked inheritable.
    HANDLE inherited[3] = {in_child, out_child, err_child};
    // The first call is expected to fail; it only reports how many bytes the list needs.
    SIZE_T list_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::string list_storage(list_size, '\0');
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_size)) return fail(win32::LastErrno());
    // The list keeps a pointer to `inherited` and not a copy, so the array must live until the
    // process is created.
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                     nullptr, nullptr)) {
        const int e = win32::LastErrno();
        ::DeleteProcThreadAttributeList(list);
        return fail(e);
    }
    STARTUPINFOEXW startup{};
    // The size is that of the extended structure; together with EXTENDED_STARTUPINFO_PRESENT it
    // makes CreateProcessW read the attribute list.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in_child;
    startup.StartupInfo.hStdOutput = out_child;
    startup.StartupInfo.hStdError = err_child;
    startup.lpAttributeList = list;

    std::string command = QuoteCommandLineArgument(win32::Utf8(program.wstring()));
    for (const auto& a : arguments) command += " " + QuoteCommandLineArgument(a);
    std::wstring line = win32::Wide(command);
    const std::wstring folder = working_folder.wstring();
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line, so it gets the string's own buffer.
    // Inheritance must be on for the handle list to work, and an empty folder means our current
    // one.
    const BOOL created = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                          EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                          folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &info);
    const int e = created ? 0 : win32::LastErrno();
    ::DeleteProcThreadAttributeList(list);
    // The child's ends live on in the child alone, so a pipe ends when the child does.
    CloseHandles({&in_child, &out_child, &err_child});
    if (!created) return fail(e);
    ::CloseHandle(info.hThread);
    process_ = HandleToSlot(info.hProcess);
    pid_ = static_cast<std::uint32_t>(info.dwProcessId);
    input_ = HandleToSlot(in_ours);
    output_ = HandleToSlot(out_ours);
    error_ = HandleToSlot(err_ours);
    return 0;
}

// Blocks while the pipe is full, so a child that is itself stuck on a full output pipe stalls this
// call unless its output is drained meanwhile. Pieces are at most 1 MiB: 2.5 MiB goes out as 1, 1
// and 0.5. Empty data returns true if the input is open.
bool PipedChild::Write(std::string_view data) {
    std::size_t done = 0;
    while (input_ >= 0 && done < data.size()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 20));
        if (!::WriteFile(SlotToHandle(input_), data.data() + done, chunk, &written, nullptr) || written == 0)
            return false;
        done += written;
    }
    return input_ >= 0;
}

void PipedChild::CloseInput() { CloseSlot(input_); }

// Blocks until bytes arrive or the last writer closes the pipe. Returns the count, 0 at the end of
// the stream, and -1 for a closed slot or another failure.
long PipedChild::Read(Stream stream, char* buffer, std::size_t size) {
    const int slot = stream == Stream::Output ? output_ : error_;
    if (slot < 0) return -1;
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
    if (!::ReadFile(SlotToHandle(slot), buffer, want, &got, nullptr))
        return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    return static_cast<long>(got);
}

void PipedChild::CloseOutput(Stream stream) { CloseSlot(stream == Stream::Output ? output_ : error_); }

// Never waits. The first call that finds the child ended stores its code, and later calls answer
// from the stored one; `code` is written only when the result is true.
bool PipedChild::Ended(int& code) {
    if (process_ < 0) return false;
    if (!reaped_) {
        HANDLE process = SlotToHandle(process_);
        if (::WaitForSingleObject(process, 0) != WAIT_OBJECT_0) return false;
        DWORD exit_code = 0;
        ::GetExitCodeProcess(process, &exit_code);
        reaped_ = true;
        code_ = static_cast<int>(exit_code);
    }
    code = code_;
    return true;
}

// Only 9 has a counterpart here, a forced end with exit code 137. Ended may still return false for
// a moment after this succeeds.
bool PipedChild::Signal(int signal) {
    if (process_ < 0 || reaped_ || signal != 9) return false;
    return ::TerminateProcess(SlotToHandle(process_), 128 + 9) != 0;
}

}  // namespace platform
