#include "platform/top_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace platform {
namespace {

// Xlib hands a protocol error (most often a window that closed between two of our requests) to
// one process-wide handler, and the default one ends the process. Ours keeps the errors of our
// own connections as a flag on that connection and passes every other error to the handler it
// replaced, so that a toolkit in the same process keeps its own handling.
std::mutex g_errors_mutex;
std::map<Display*, bool> g_failed;  // our open connections: whether a request failed
XErrorHandler g_previous_handler = nullptr;

int OnXError(Display* display, XErrorEvent* error) {
    XErrorHandler previous = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_errors_mutex);
        auto ours = g_failed.find(display);
        if (ours != g_failed.end()) {
            ours->second = true;
            return 0;
        }
        previous = g_previous_handler;
    }
    return previous ? previous(display, error) : 0;
}

// One connection to the display of DISPLAY, for one call: a display that went away since the
// last call is then only a call without a desktop. (One that goes away in the middle of a call
// still ends the process, as Xlib's I/O error handler does for every client of that display.)
class Connection {
public:
    Connection() {
        static std::once_flag threads;
        std::call_once(threads, [] { XInitThreads(); });
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        std::lock_guard<std::mutex> lock(g_errors_mutex);
        g_failed[display_] = false;
        // Set again on each connection: a toolkit that set its own handler since is chained.
        XErrorHandler replaced = XSetErrorHandler(&OnXError);
        if (replaced != &OnXError) g_previous_handler = replaced;
    }
    ~Connection() {
        if (!display_) return;
        XCloseDisplay(display_);
        std::lock_guard<std::mutex> lock(g_errors_mutex);
        g_failed.erase(display_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Display* get() const { return display_; }
    explicit operator bool() const { return display_ != nullptr; }
    // Waits for every request to be handled; true when none failed since the last call.
    bool Sync() {
        XSync(display_, False);
        std::lock_guard<std::mutex> lock(g_errors_mutex);
        return !std::exchange(g_failed[display_], false);
    }

private:
    Display* display_ = nullptr;
};

struct Atoms {
    explicit Atoms(Display* d) {
        // Only atoms that exist: one that no client ever made cannot be on any window.
        static const char* names[] = {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST", "_NET_WM_PID",
                                      "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "WM_STATE",
                                      "_NET_FRAME_EXTENTS", "_NET_ACTIVE_WINDOW", "_NET_SUPPORTED"};
        Atom out[std::size(names)] = {};
        XInternAtoms(d, const_cast<char**>(names), static_cast<int>(std::size(names)), True, out);
        client_list_stacking = out[0];
        client_list = out[1];
        wm_pid = out[2];
        wm_state_net = out[3];
        state_hidden = out[4];
        wm_state = out[5];
        frame_extents = out[6];
        active_window = out[7];
        supported = out[8];
    }
    Atom client_list_stacking, client_list, wm_pid, wm_state_net, state_hidden, wm_state, frame_extents,
        active_window, supported;
};

// A property of 32-bit items (Xlib hands them over as longs); empty when absent or of another type.
std::vector<unsigned long> LongProperty(Display* d, Window w, Atom property, Atom type) {
    if (property == None || type == None) return {};
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(d, w, property, 0, 1 << 16, False, type, &actual, &format, &count, &after, &data) ==
            Success &&
        data && actual == type && format == 32) {
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        out.assign(items, items + count);
    }
    if (data) XFree(data);
    return out;
}

std::vector<Window> WindowsInOrder(Display* d, Window root, const Atoms& atoms) {
    // The stacking list and the tree both run bottom to top; topmost first, as EnumWindows does.
    std::vector<unsigned long> list = LongProperty(d, root, atoms.client_list_stacking, XA_WINDOW);
    if (!list.empty()) return {list.rbegin(), list.rend()};
    list = LongProperty(d, root, atoms.client_list, XA_WINDOW);
    if (!list.empty()) return {list.begin(), list.end()};
    Window root_back = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<Window> out;
    if (XQueryTree(d, root, &root_back, &parent, &children, &count) && children) {
        out.assign(children, children + count);
        std::reverse(out.begin(), out.end());
    }
    if (children) XFree(children);
    return out;
}

bool Minimised(Display* d, Window w, const Atoms& atoms) {
    const auto wm_state = LongProperty(d, w, atoms.wm_state, atoms.wm_state);
    if (!wm_state.empty() && wm_state[0] == IconicState) return true;
    const auto states = LongProperty(d, w, atoms.wm_state_net, XA_ATOM);
    return atoms.state_hidden != None &&
           std::find(states.begin(), states.end(), atoms.state_hidden) != states.end();
}

// False when the window is gone.
bool Describe(Display* d, Window root, Window w, const Atoms& atoms, TopWindow& out) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, w, &attributes)) return false;
    out.handle = w;
    const auto pid = LongProperty(d, w, atoms.wm_pid, XA_CARDINAL);
    out.pid = pid.empty() ? 0 : static_cast<std::uint32_t>(pid[0]);
    out.visible = attributes.map_state == IsViewable;
    out.minimised = Minimised(d, w, atoms);
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child)) return true;
    // The window manager's frame around a client: left, right, top, bottom.
    auto frame = LongProperty(d, w, atoms.frame_extents, XA_CARDINAL);
    frame.resize(4, 0);
    const int border = attributes.border_width;
    out.has_rect = true;
    out.left = x - border - static_cast<int>(frame[0]);
    out.top = y - border - static_cast<int>(frame[2]);
    out.right = x + attributes.width + border + static_cast<int>(frame[1]);
    out.bottom = y + attributes.height + border + static_cast<int>(frame[3]);
    return true;
}

bool Supports(Display* d, Window root, const Atoms& atoms, Atom feature) {
    const auto supported = LongProperty(d, root, atoms.supported, XA_ATOM);
    return feature != None && std::find(supported.begin(), supported.end(), feature) != supported.end();
}

}  // namespace

std::vector<TopWindow> ListTopWindows() {
    Connection connection;
    if (!connection) return {};
    Display* d = connection.get();
    const Window root = DefaultRootWindow(d);
    const Atoms atoms(d);
    std::vector<TopWindow> out;
    for (Window w : WindowsInOrder(d, root, atoms)) {
        TopWindow window;
        if (Describe(d, root, w, atoms, window)) out.push_back(window);
    }
    return out;
}

bool BringToForeground(WindowHandle handle) {
    Connection connection;
    if (!connection || handle == 0) return false;
    Display* d = connection.get();
    const Window root = DefaultRootWindow(d);
    const auto w = static_cast<Window>(handle);
    const Atoms atoms(d);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, w, &attributes)) return false;
    if (Supports(d, root, atoms, atoms.active_window)) {
        // Asked of the window manager, which raises, focuses and un-minimises. Source 2 (a pager)
        // because the player asked for it: managers hold requests of source 1 back as focus theft.
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = atoms.active_window;
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
        // No window manager to ask: raise and focus it ourselves (a window that is not shown
        // cannot take the focus).
        XRaiseWindow(d, w);
        if (attributes.map_state == IsViewable) XSetInputFocus(d, w, RevertToParent, CurrentTime);
    }
    return connection.Sync();
}

// ---- the test window ----------------------------------------------------------------------
namespace {

class XTestWindow : public TestWindow {
public:
    ~XTestWindow() override {
        if (window_) XDestroyWindow(connection_.get(), window_);
    }
    bool Make(const TestWindowSettings& settings) {
        if (!connection_) return false;
        Display* d = connection_.get();
        const int screen = DefaultScreen(d);
        window_ = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(settings.width),
                                      static_cast<unsigned>(settings.height), 0, BlackPixel(d, screen),
                                      WhitePixel(d, screen));
        if (!window_) return false;
        XStoreName(d, window_, settings.title.c_str());
        const unsigned long pid = static_cast<unsigned long>(::getpid());
        XChangeProperty(d, window_, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        if (settings.show == TestWindowSettings::Show::Minimised) {
            // A window manager would unmap a minimised window as well; without one (a test's own
            // display) it stays mapped, so only its state tells that it is minimised.
            const unsigned long hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
            XChangeProperty(d, window_, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&hidden), 1);
        }
        XSelectInput(d, window_, StructureNotifyMask | FocusChangeMask);
        if (settings.show != TestWindowSettings::Show::Hidden) {
            XMapWindow(d, window_);
            if (!WaitMapped()) return false;
        }
        return connection_.Sync();
    }
    WindowHandle handle() const override { return window_; }
    void Pump(int ms) override {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            while (XPending(connection_.get())) {
                XEvent event;
                XNextEvent(connection_.get(), &event);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < end);
    }

private:
    bool WaitMapped() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            XEvent event;
            if (XCheckTypedWindowEvent(connection_.get(), window_, MapNotify, &event)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    Connection connection_;
    Window window_ = 0;
};

}  // namespace

std::unique_ptr<TestWindow> TestWindow::Open(const TestWindowSettings& settings) {
    auto window = std::make_unique<XTestWindow>();
    if (!window->Make(settings)) return nullptr;
    return window;
}

}  // namespace platform
