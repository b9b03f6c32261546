/*
 * Lists the desktop's top-level windows, asks for one to come to the front, and provides a real
 * window for tests. Listing runs AddWindow as a callback that appends to a vector owned by
 * ListTopWindows. Handles leave as integers and are turned back with ToHwnd. A test window belongs
 * to the thread that opened it, so pump and destroy it on that thread.
 */
#include "platform/top_windows.h"

#include <chrono>
#include <thread>

#include "wide.h"

namespace platform {
namespace {

HWND ToHwnd(WindowHandle handle) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(handle)); }

BOOL CALLBACK AddWindow(HWND hwnd, LPARAM list) {
    TopWindow window;
    window.handle = static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(hwnd));
    DWORD pid = 0;
    ::GetWindowThreadProcessId(hwnd, &pid);
    window.pid = pid;
    window.visible = ::IsWindowVisible(hwnd) != FALSE;
    window.minimised = ::IsIconic(hwnd) != FALSE;
    RECT rect{};
    // Without a rectangle the window is still listed, and has_rect tells callers whether the four
    // edges were filled in.
    if (::GetWindowRect(hwnd, &rect)) {
        window.has_rect = true;
        window.left = rect.left;
        window.top = rect.top;
        window.right = rect.right;
        window.bottom = rect.bottom;
    }
    // The vector is a local of ListTopWindows; the pointer holds because EnumWindows makes its
    // calls before it returns.
    reinterpret_cast<std::vector<TopWindow>*>(list)->push_back(window);
    // FALSE would end the enumeration at this window.
    return TRUE;
}

}  // namespace

std::vector<TopWindow> ListTopWindows() {
    std::vector<TopWindow> out;
    ::EnumWindows(&AddWindow, reinterpret_cast<LPARAM>(&out));
    return out;
}

// True means that the handle named an existing window and the request was made, not that the
// window came to the front.
bool BringToForeground(WindowHandle handle) {
    if (handle == 0 || !::IsWindow(ToHwnd(handle))) return false;
    // Windows may refuse the foreground to a process that does not own the input; the request
    // then only flashes the window's button, which is as far as an application may go.
    ::SetForegroundWindow(ToHwnd(handle));
    return true;
}

// ---- the test window ----------------------------------------------------------------------
namespace {

const wchar_t kTestWindowClass[] = L"KorvatTestWindow";

class Win32TestWindow : public TestWindow {
public:
    ~Win32TestWindow() override {
        if (hwnd_) ::DestroyWindow(hwnd_);
    }
    bool Make(const TestWindowSettings& settings) {
        // The class is registered once per process, by the first window made, as a second
        // registration of the same name would fail. A failure is kept as well, so later windows
        // are refused too.
        static const ATOM registered = [] {
            WNDCLASSW window_class{};
            window_class.lpfnWndProc = &::DefWindowProcW;
            window_class.hInstance = ::GetModuleHandleW(nullptr);
            window_class.lpszClassName = kTestWindowClass;
            return ::RegisterClassW(&window_class);
        }();
        if (!registered) return false;
        hwnd_ = ::CreateWindowExW(0, kTestWindowClass, win32::Wide(settings.title).c_str(), WS_OVERLAPPEDWINDOW, 0, 0,
                                  settings.width, settings.height, nullptr, nullptr, ::GetModuleHandleW(nullptr),
                                  nullptr);
        if (!hwnd_) return false;
        // The window is created without WS_VISIBLE, so any other setting leaves it hidden.
        if (settings.show == TestWindowSettings::Show::Shown) ::ShowWindow(hwnd_, SW_SHOWNORMAL);
        if (settings.show == TestWindowSettings::Show::Minimised) ::ShowWindow(hwnd_, SW_SHOWMINNOACTIVE);
        return true;
    }
    WindowHandle handle() const override {
        return static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(hwnd_));
    }
    void Pump(int ms) override {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // Messages are handled at least once, even for 0 ms. The end is checked only after each
        // sleep, so Pump(25) makes at most three rounds and may overrun slightly.
        do {
            MSG message;
            while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                ::TranslateMessage(&message);
                ::DispatchMessageW(&message);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < end);
    }

private:
    HWND hwnd_ = nullptr;
};

}  // namespace

std::unique_ptr<TestWindow> TestWindow::Open(const TestWindowSettings& settings) {
    auto window = std::make_unique<Win32TestWindow>();
    if (!window->Make(settings)) return nullptr;
    return window;
}

}  // namespace platform
