// Win32: the main window (its class, size and place at the window's DPI, its
// limits, its icon, a new size when it moves to a monitor of another scale)
// and the monitors. The process is per-monitor aware (PerMonitorV2, from its
// manifest): sizes are physical pixels, the options' logical pixels times the
// window's scale.
//
// Threading: the main thread's alone.
#include "platform/win32/win32.backend.h"  // windows.h first: the other system headers need it

#include <cmath>
#include <string_view>

namespace solvane::platform::win32 {

HINSTANCE instance() {
    return GetModuleHandleW(nullptr);
}

// Gives the DPI of one window or, for a null window, the one the screen device context reports.
// monitorDpi relies on the null case as its fallback.
UINT windowDpi(HWND window) {
    using GetDpi = UINT(WINAPI*)(HWND);
    // Looked up at run time and kept in a static, so the search happens once; a null result leads
    // to the GDI path below.
    static const auto getDpiForWindow = win32::libraryFunction<GetDpi>(L"user32.dll", "GetDpiForWindow", false);
    if (getDpiForWindow && window) return getDpiForWindow(window);
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    // 96 is Windows' 100% DPI, so the fallback means a scale of 1.0 and callers that divide by 96
    // never get 0.
    return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

// The monitor's own scale (per-monitor awareness); the system's where the
// system cannot tell.
UINT monitorDpi(HMONITOR monitor) {
    using GetDpi = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    static const auto getDpiForMonitor = win32::libraryFunction<GetDpi>(L"shcore.dll", "GetDpiForMonitor", true);
    UINT x = 0, y = 0;
    // The call fills both axes, but only the horizontal value is used. A failed call or a zero
    // falls through to the system's DPI.
    if (getDpiForMonitor && monitor && SUCCEEDED(getDpiForMonitor(monitor, 0 /* MDT_EFFECTIVE_DPI */, &x, &y)) && x)
        return x;
    return windowDpi(nullptr);
}

// Turns the system's edge rectangles into position and size: a monitor spanning 1920 to 4480
// across becomes x 1920, width 2560. Positions can be negative for monitors left of or above the
// primary one.
MonitorInfo describeMonitor(HMONITOR monitor) {
    MONITORINFOEXW info{};
    // The size tells GetMonitorInfoW that this is the EX structure; without it szDevice, the
    // source of the name, would not be filled.
    info.cbSize = sizeof info;
    GetMonitorInfoW(monitor, &info);
    MonitorInfo out;
    out.name = narrow(info.szDevice);
    out.position = {info.rcMonitor.left, info.rcMonitor.top};
    out.size = {info.rcMonitor.right - info.rcMonitor.left, info.rcMonitor.bottom - info.rcMonitor.top};
    out.workAreaPosition = {info.rcWork.left, info.rcWork.top};
    // The work area is the monitor without the taskbar and docked bars; place() centres within it.
    out.workAreaSize = {info.rcWork.right - info.rcWork.left, info.rcWork.bottom - info.rcWork.top};
    // A monitor at 144 DPI gives 144 / 96 = 1.5.
    out.scaleFactor = monitorDpi(monitor) / 96.0;
    return out;
}

namespace {

constexpr wchar_t kWindowClass[] = L"SolvaneWindow";

// A 32-bit icon from straight RGBA rows, top row first.
HICON iconFromRgba(std::span<const std::uint8_t> rgba, int size) {
    // Four bytes per pixel, so size 32 needs exactly 4096 bytes. An empty span also ends here with
    // null, which create() takes as having no icon of its own.
    if (rgba.size() != static_cast<std::size_t>(size) * size * 4) return nullptr;
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = size;
    // The negative height puts the first row at the top, the order of the input, so the copy below
    // needs no flip.
    header.bV5Height = -size;  // top-down
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    // The masks describe a pixel as the 32-bit value 0xAARRGGBB, which little-endian memory holds
    // as blue, green, red, alpha. The copy loop must keep to the same order.
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    // The pixel memory that bits points to belongs to the bitmap and goes with it, so it is never
    // freed on its own.
    HBITMAP colour =
        CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (!colour) return nullptr;
    auto* out = static_cast<std::uint8_t*>(bits);
    // Rows of 32-bit pixels need no padding, so one loop runs through the whole image. A pixel 10
    // 20 30 FF is stored as 30 20 10 FF.
    for (std::size_t i = 0; i < rgba.size(); i += 4) {  // BGRA in memory
        out[i] = rgba[i + 2];
        out[i + 1] = rgba[i + 1];
        out[i + 2] = rgba[i];
        out[i + 3] = rgba[i + 3];
    }
    // CreateIconIndirect wants a mask bitmap even when the colour bitmap carries alpha.
    HBITMAP mask = CreateBitmap(size, size, 1, 1, nullptr);
    ICONINFO info{TRUE, 0, 0, mask, colour};
    HICON icon = CreateIconIndirect(&info);
    // The icon holds its own copies of both bitmaps, so these are deleted whether or not it was
    // made. The caller owns the icon and must call DestroyIcon.
    DeleteObject(mask);
    DeleteObject(colour);
    return icon;
}

// Ties one HWND to one object: create() passes this to the system, procedure() stores it in the
// window's user data and sends each later message to handle(). handle() turns messages into
// ShellEvents, and WM_DESTROY cuts the tie.
class Win32Window final : public NativeWindow {
public:
    Win32Window(WindowOptions options, std::function<void()> onDestroy)
        : options_(std::move(options)), onDestroy_(std::move(onDestroy)) {}
    ~Win32Window() override {
        // WM_SETICON does not hand the icon over to the window, so it stays owned here and must
        // live as long as the window shows it.
        if (icon_) DestroyIcon(icon_);
    }

    // Makes the window hidden, gives it its icon and place, and only then shows it, so that it is
    // never seen at the system's default size.
    Result<void> create(std::span<const std::uint8_t> iconRgba) {
        DWORD style = WS_OVERLAPPEDWINDOW;
        if (!options_.resizable) style &= ~static_cast<DWORD>(WS_THICKFRAME);
        if (!options_.maximizable) style &= ~static_cast<DWORD>(WS_MAXIMIZEBOX);
        if (!options_.minimizable) style &= ~static_cast<DWORD>(WS_MINIMIZEBOX);
        DWORD exStyle = 0;
        if (options_.alwaysOnTop) exStyle |= WS_EX_TOPMOST;
        // A tool window has no taskbar button; it also gets a smaller title bar and is left out of
        // Alt+Tab.
        if (options_.skipTaskbar) exStyle |= WS_EX_TOOLWINDOW;
        // The size is left to the system because the DPI that scales the options is known only
        // once the window exists. Messages already arrive during this call, before window_ is
        // assigned, which is why handle() takes the HWND as a parameter.
        window_ = CreateWindowExW(exStyle, kWindowClass, wide(options_.title).c_str(), style, CW_USEDEFAULT,
                                  CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance(), this);
        if (!window_) return fail(win32::errorText(GetLastError()));
        icon_ = iconFromRgba(iconRgba, 32);
        // Without an icon from the pixels the window keeps the one of its class.
        if (icon_) {
            SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
            SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
        }
        place();
        if (options_.visible) {
            // place() has already run, so a window that starts maximised has its normal rectangle
            // to restore to.
            ShowWindow(window_, options_.maximized ? SW_SHOWMAXIMIZED : SW_SHOW);
            if (options_.focus) SetForegroundWindow(window_);
            UpdateWindow(window_);
        }
        return {};
    }

    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        // WM_NCCREATE carries the pointer given to CreateWindowExW. Messages sent before it, such
        // as the first WM_GETMINMAXINFO, find no pointer and get the default handling.
        if (message == WM_NCCREATE) {
            auto* self = static_cast<Win32Window*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        }
        auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        // WM_NCCREATE itself passes through here as well and reaches DefWindowProcW by the default
        // case; its result must be nonzero or creation stops.
        if (self) return self->handle(window, message, wparam, lparam);
        return DefWindowProcW(window, message, wparam, lparam);
    }

    const std::string& label() const override { return options_.label; }
    const WindowOptions& options() const override { return options_; }
    PhysicalSize innerSize() const override {
        RECT r{};
        GetClientRect(window_, &r);
        return {r.right - r.left, r.bottom - r.top};
    }
    PhysicalSize outerSize() const override {
        RECT r{};
        GetWindowRect(window_, &r);
        return {r.right - r.left, r.bottom - r.top};
    }
    PhysicalPosition innerPosition() const override {
        POINT p{0, 0};
        // The client area's own origin is (0, 0), so mapping it to the screen gives the place
        // inside the frame; outerPosition() includes the frame.
        ClientToScreen(window_, &p);
        return {p.x, p.y};
    }
    PhysicalPosition outerPosition() const override {
        RECT r{};
        GetWindowRect(window_, &r);
        return {r.left, r.top};
    }
    double scaleFactor() const override { return windowDpi(window_) / 96.0; }
    std::string title() const override {
        // One extra character makes room for the terminator, and the count actually copied then
        // trims it: a five-letter title uses a buffer of 6 and ends with length 5.
        std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window_)) + 1, L'\0');
        text.resize(static_cast<std::size_t>(GetWindowTextW(window_, text.data(), static_cast<int>(text.size()))));
        return narrow(text);
    }
    HWND handle() const { return window_; }
    bool isMaximized() const override { return IsZoomed(window_); }
    bool isMinimized() const override { return IsIconic(window_); }
    bool isFullscreen() const override { return false; }
    bool isFocused() const override { return GetForegroundWindow() == window_; }
    bool isVisible() const override { return IsWindowVisible(window_); }
    bool isDecorated() const override { return (GetWindowLongW(window_, GWL_STYLE) & WS_CAPTION) != 0; }
    bool isResizable() const override { return (GetWindowLongW(window_, GWL_STYLE) & WS_THICKFRAME) != 0; }
    bool isAlwaysOnTop() const override { return (GetWindowLongW(window_, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0; }
    std::string theme() const override {
        // Starts as 1, so a missing registry value reads as the light theme.
        DWORD light = 1, size = sizeof light;
        RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
        return light ? "light" : "dark";
    }
    std::optional<MonitorInfo> currentMonitor() const override {
        // Picks the nearest monitor, so a window lying wholly off screen still gets an answer.
        return describeMonitor(MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST));
    }
    void toggleMaximize() override { ShowWindow(window_, IsZoomed(window_) ? SW_RESTORE : SW_MAXIMIZE); }
    void setVisible(bool visible) override { ShowWindow(window_, visible ? SW_SHOW : SW_HIDE); }
    PhysicalPosition cursorPosition() const override {
        POINT p{};
        GetCursorPos(&p);
        return {p.x, p.y};
    }

private:
    // Logical pixels of the options as physical ones at the window's scale.
    LONG physical(double logical) const { return static_cast<LONG>(std::lround(logical * scaleFactor())); }

    // The window's outer size for a client area of the given physical size
    // (the frame at the window's own scale where the system can say).
    SIZE outerFor(LONG width, LONG height) const {
        using Adjust = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
        static const auto adjustForDpi =
            win32::libraryFunction<Adjust>(L"user32.dll", "AdjustWindowRectExForDpi", false);
        // The client rectangle is grown outwards, so left and top turn negative and the size must
        // come from the differences: -8, -31, 808, 608 for an 800x600 client means 816x639.
        RECT r{0, 0, width, height};
        // The styles are read from the live window, so the frame is measured for what the window
        // has now.
        const auto style = static_cast<DWORD>(GetWindowLongW(window_, GWL_STYLE));
        const auto exStyle = static_cast<DWORD>(GetWindowLongW(window_, GWL_EXSTYLE));
        if (adjustForDpi)
            adjustForDpi(&r, style, FALSE, exStyle, windowDpi(window_));
        else
            AdjustWindowRectEx(&r, style, FALSE, exStyle);
        return {r.right - r.left, r.bottom - r.top};
    }

    void place() {
        const SIZE outer = outerFor(physical(options_.width), physical(options_.height));
        LONG x = 0, y = 0;
        const MonitorInfo monitor = describeMonitor(MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY));
        // A position counts only when both coordinates are given; with one missing the window is
        // centred.
        if (options_.center || !options_.x || !options_.y) {
            // A work area 1920x1040 at (0, 0) and an outer size of 816x639 give x = 552 and y =
            // 200, the half pixel being dropped.
            x = static_cast<LONG>(monitor.workAreaPosition.x + (monitor.workAreaSize.width - outer.cx) / 2);
            y = static_cast<LONG>(monitor.workAreaPosition.y + (monitor.workAreaSize.height - outer.cy) / 2);
        } else {
            x = physical(*options_.x);
            y = physical(*options_.y);
        }
        // Sends WM_SIZE and WM_MOVE through handle() before it returns, so onEvent can be called
        // while create() is still running.
        SetWindowPos(window_, nullptr, x, y, outer.cx, outer.cy, SWP_NOZORDER | SWP_NOACTIVATE);
    }

    LRESULT handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        switch (message) {
            case WM_GETMINMAXINFO: {
                auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
                // The options limit the client area while the system limits the outer size, hence
                // outerFor(). A minimum counts only when width and height are both set, and so
                // does a maximum. Both are worked out anew for each message, so they follow a
                // change of scale.
                if (options_.minWidth && options_.minHeight) {
                    const SIZE min = outerFor(physical(*options_.minWidth), physical(*options_.minHeight));
                    limits->ptMinTrackSize = {min.cx, min.cy};
                }
                if (options_.maxWidth && options_.maxHeight) {
                    const SIZE max = outerFor(physical(*options_.maxWidth), physical(*options_.maxHeight));
                    limits->ptMaxTrackSize = {max.cx, max.cy};
                }
                return 0;
            }
            case WM_SIZE:
                // A minimised window reports 0x0, which is not passed on, so the last real size
                // stays the one told.
                if (wparam != SIZE_MINIMIZED) tellSize({LOWORD(lparam), HIWORD(lparam)});
                // The web view's host window fills the client area; a
                // minimised window's web view is hidden, not made 0x0.
                if (HWND child = GetWindow(window, GW_CHILD)) {
                    if (wparam == SIZE_MINIMIZED) {
                        SendMessageW(child, kWebviewShow, FALSE, 0);
                    } else {
                        MoveWindow(child, 0, 0, LOWORD(lparam), HIWORD(lparam), TRUE);
                        SendMessageW(child, kWebviewShow, TRUE, 0);
                    }
                }
                return 0;
            case WM_MOVE:
                // Windows parks a minimised window far off screen; that place is not told as a
                // move.
                if (!IsIconic(window)) {
                    POINT origin{0, 0};  // (sent while the window is made too, before window_ is known)
                    ClientToScreen(window, &origin);
                    tellPosition({origin.x, origin.y});
                }
                // The child's place relative to its parent is unchanged and it gets no WM_MOVE of
                // its own, so it is told that the parent moved.
                if (HWND child = GetWindow(window, GW_CHILD)) SendMessageW(child, kWebviewParentMoved, 0, 0);
                return 0;
            case WM_ACTIVATE:
                // The low word holds the activation state and the high word the minimised flag, so
                // wparam must not be compared whole.
                tellFocus(LOWORD(wparam) != WA_INACTIVE);
                if (LOWORD(wparam) != WA_INACTIVE)
                    if (HWND child = GetWindow(window, GW_CHILD)) SendMessageW(child, kWebviewTakeFocus, 0, 0);
                return DefWindowProcW(window, message, wparam, lparam);
            case WM_SETFOCUS:
                // Keyboard focus given to the frame is passed on to the web view's host window.
                if (HWND child = GetWindow(window, GW_CHILD)) SendMessageW(child, kWebviewTakeFocus, 0, 0);
                return 0;
            case WM_DPICHANGED: {
                // Moved to a monitor of another scale: the system's suggested
                // rectangle keeps the window's logical size there.
                const auto* suggested = reinterpret_cast<const RECT*>(lparam);
                // The resize is handled inside this call, so a Resized event comes before the
                // scale event and innerSize() below already gives the new size.
                SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                             suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
                tell(ShellEvent::scaleChanged(HIWORD(wparam) / 96.0, innerSize()));
                return 0;
            }
            case WM_SETTINGCHANGE:
                // The apps' light or dark mode changed.
                if (lparam && std::wstring_view(reinterpret_cast<const wchar_t*>(lparam)) == L"ImmersiveColorSet")
                    if (std::string now = theme(); now != theme_) {
                        theme_ = now;
                        tell(ShellEvent::withText(ShellEvent::Kind::ThemeChanged, std::move(now)));
                    }
                return DefWindowProcW(window, message, wparam, lparam);
            case WM_CLOSE:
                // A window that is not closable ignores the request, and so does one whose earlier
                // request still waits for its handler.
                if (!options_.closable || closing_) return 0;
                if (!options_.onCloseRequested) {
                    DestroyWindow(window);
                    return 0;
                }
                // The page hears it first; the window goes when it has.
                closing_ = true;
                // Captures the HWND and not this, since the object may be gone when the callback
                // runs; IsWindow covers a window already destroyed. DestroyWindow works only on
                // the thread that made the window, so the callback must be called there.
                options_.onCloseRequested([window] {
                    if (IsWindow(window)) DestroyWindow(window);
                });
                return 0;
            case WM_DESTROY:
                // Cleared before the callback, so later messages, WM_NCDESTROY among them, go to
                // DefWindowProcW and no longer reach this object, whatever onDestroy_ does with
                // it.
                SetWindowLongPtrW(window, GWLP_USERDATA, 0);
                if (onDestroy_) onDestroy_();
                return 0;
            default:
                return DefWindowProcW(window, message, wparam, lparam);
        }
    }

    void tell(ShellEvent event) const {
        if (options_.onEvent) options_.onEvent(std::move(event));
    }
    void tellSize(PhysicalSize size) {
        if (size == size_) return;
        // Stored before telling, so a handler that causes another message is compared with the new
        // size. tellPosition() and tellFocus() keep the same order.
        size_ = size;
        tell(ShellEvent::resized(size));
    }
    void tellPosition(PhysicalPosition position) {
        if (position == position_) return;
        position_ = position;
        tell(ShellEvent::moved(position));
    }
    void tellFocus(bool focused) {
        if (focused == focused_) return;
        focused_ = focused;
        tell(ShellEvent::of(focused ? ShellEvent::Kind::Focused : ShellEvent::Kind::Unfocused));
    }

    WindowOptions options_;
    std::function<void()> onDestroy_;
    HWND window_ = nullptr;
    HICON icon_ = nullptr;
    // What was last told, so that only changes are told; main thread.
    PhysicalSize size_;
    PhysicalPosition position_;
    bool focused_ = false;
    // Read from the registry when the object is built, so the first settings broadcast is compared
    // with the theme at the start. It needs no window.
    std::string theme_ = theme();
    bool closing_ = false;  // a close was asked for and waits for its handler
};

}  // namespace

// Must run before createMainWindow(), since CreateWindowExW fails for a class name that is not
// registered.
void registerMainWindowClass() {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = Win32Window::procedure;
    windowClass.hInstance = instance();
    windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    windowClass.hIcon = LoadIconW(instance(), MAKEINTRESOURCEW(32512));
    // Fills the client area wherever no child window covers it. Once the class is registered the
    // system owns the brush, so it is not deleted here.
    windowClass.hbrBackground = CreateSolidBrush(RGB(0xFF, 0xFB, 0xEB));
    windowClass.lpszClassName = kWindowClass;
    RegisterClassExW(&windowClass);
}

HWND windowHandle(const NativeWindow& window) {
    // The cast is unchecked, so passing any other kind of NativeWindow would be undefined
    // behaviour.
    return static_cast<const Win32Window&>(window).handle();  // every window of this backend is one
}

Result<std::shared_ptr<NativeWindow>> createMainWindow(const WindowOptions& options,
                                                       std::span<const std::uint8_t> iconRgba,
                                                       std::function<void()> onDestroy) {
    auto window = std::make_shared<Win32Window>(options, std::move(onDestroy));
    // On failure the error is returned from here and the object is released.
    TRY(window->create(iconRgba));
    // The HWND holds only a raw pointer to the object, so the caller must keep this shared pointer
    // until onDestroy has been called.
    return std::shared_ptr<NativeWindow>(window);
}

}  // namespace solvane::platform::win32
