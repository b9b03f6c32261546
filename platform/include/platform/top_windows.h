// The top-level windows of the desktop, whichever process owns them: listing them with their
// owner, state and outer rectangle, and bringing one to the foreground. On Windows these are
// the windows that EnumWindows gives; on X11 the clients that the window manager lists, or the
// children of the root window when no window manager runs. No desktop: no windows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// A window's handle (an HWND, an X window id) as a number; 0 is no window. It may name a window
// that has closed since, and then every call with it does nothing.
using WindowHandle = std::uint64_t;

struct TopWindow {
    WindowHandle handle = 0;
    std::uint32_t pid = 0;   // the owning process; 0 when the window does not say
    bool visible = false;    // shown (mapped on X11), whether covered or not
    bool minimised = false;
    bool has_rect = false;   // the rectangle below could be read
    // The outer rectangle (with the frame), in desktop pixels; right and bottom exclusive.
    int left = 0, top = 0, right = 0, bottom = 0;
};

// In the system's order: topmost first where the system keeps a stacking order.
std::vector<TopWindow> ListTopWindows();

// Asks the desktop to bring the window to the foreground and give it the focus. False when the
// window is gone or there is no desktop; true says only that the request was made.
bool BringToForeground(WindowHandle window);

// ---- for tests ----------------------------------------------------------------------------
// A window of this process, for the stand-in game: its size as asked for (the outer size on
// Windows; on X11 the window's own, to which a window manager adds its frame).
struct TestWindowSettings {
    enum class Show { Shown, Hidden, Minimised };
    int width = 800;
    int height = 600;
    std::string title;
    Show show = Show::Shown;
};

class TestWindow {
public:
    // Null when there is no desktop or the window cannot be made.
    static std::unique_ptr<TestWindow> Open(const TestWindowSettings& settings);
    virtual ~TestWindow() = default;
    virtual WindowHandle handle() const = 0;
    // Handles the window's messages for about `ms` milliseconds.
    virtual void Pump(int ms) = 0;
};

}  // namespace platform
