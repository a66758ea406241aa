// The main window: a GtkWindow made from the window options, its queries,
// and the monitors.
//
// Threading: main thread only.
#include <cstdio>

#include "platform/linux/gtk.backend.h"
#include "platform/linux/gtk.utils.h"

namespace solvane::platform::gtk {
namespace {

// Builds the main window and answers questions about it and about the monitors. Creation applies
// the options to a fresh GtkWindow, then connects its signals to one shared WindowWatch, which
// remembers the last values told so that an event goes out only on a change. GTK reports logical
// pixels while the callers get physical ones, so sizes and positions are multiplied by the scale
// factor: a 1920x1080 monitor at scale 2 is described as 3840x2160. Destroying the window clears
// the watch's pointer, detaches the theme handlers from the longer-lived settings and then runs
// the destroy callback.
MonitorInfo describeMonitor(GdkMonitor* monitor) {
    MonitorInfo info;
    const char* model = gdk_monitor_get_model(monitor);
    info.name = model ? model : "";
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry, work;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    info.size = {geometry.width * scale, geometry.height * scale};
    info.position = {geometry.x * scale, geometry.y * scale};
    info.workAreaSize = {work.width * scale, work.height * scale};
    info.workAreaPosition = {work.x * scale, work.y * scale};
    info.scaleFactor = scale;
    return info;
}

// Either side of a limit may be given alone. The other side gets a value that does not constrain:
// 0 for a minimum, 32767 for a maximum. With only maxWidth 800, the maximum becomes 800x32767.
void applySizeLimits(GtkWindow* window, const WindowOptions& o) {
    GdkGeometry hints{};
    int mask = 0;
    if (o.minWidth || o.minHeight) {
        hints.min_width = static_cast<int>(o.minWidth.value_or(0));
        hints.min_height = static_cast<int>(o.minHeight.value_or(0));
        mask |= GDK_HINT_MIN_SIZE;
    }
    if (o.maxWidth || o.maxHeight) {
        hints.max_width = static_cast<int>(o.maxWidth.value_or(G_MAXINT16));
        hints.max_height = static_cast<int>(o.maxHeight.value_or(G_MAXINT16));
        mask |= GDK_HINT_MAX_SIZE;
    }
    // GTK reads only the hint fields named in the mask, so the zeros left in an unset pair are not
    // taken as limits.
    if (mask) gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
}

void applyIcon(GtkWindow* window, std::span<const std::uint8_t> iconRgba) {
    constexpr int kSide = 32;
    // The pixel buffer is handed over without a length, so anything but exactly 32 * 32 * 4 = 4096
    // bytes is dropped here and the window keeps its default icon.
    if (iconRgba.size() != kSide * kSide * 4) return;
    // The pixels are the executable's own constant data: nothing to free.
    GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_data(iconRgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, kSide, kSide,
                                                        kSide * 4, nullptr, nullptr));
    // The window takes its own reference to the icon, so the local one may go at the end of this
    // function.
    gtk_window_set_icon(window, icon.get());
}

void applyBackground(GtkWidget* widget, const Color& c) {
    char css[96];
    std::snprintf(css, sizeof css, "window { background-color: rgba(%d,%d,%d,%.3f); }", c.red, c.green, c.blue,
                  c.alpha / 255.0);
    GObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
    // The provider is attached to this widget's style context alone, which keeps its own
    // reference. Other windows are not affected by the rule.
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// What the window's signals share: the options' handlers and what was last
// told, so that only changes are told.
struct WindowWatch {
    // Cleared by onWindowDestroyed. Code that may run after the window is gone must test it before
    // touching the widget.
    GtkWidget* window = nullptr;  // null once destroyed
    std::function<void(ShellEvent)> onEvent;
    std::function<void(std::function<void()>)> onCloseRequested;
    std::function<void()> onDestroy;
    gulong themeHandlers[2] = {0, 0};  // on the display's settings, which outlive the window
    bool closing = false;              // a close was asked for and is waiting for its handler
    // Physical pixels, as last told or recorded; onConfigure compares against these.
    PhysicalSize size;
    PhysicalPosition position;
    bool focused = false;
    // The scale onConfigure multiplies by. It is changed together with size in onScaleChanged.
    int scale = 1;
    std::string theme;

    void tell(ShellEvent event) const {
        if (onEvent) onEvent(std::move(event));
    }
};
using Watched = std::shared_ptr<WindowWatch>;

// Two settings can mean dark: the preference flag, or a theme whose own name ends in "-dark".
// Either is enough, and a missing theme name counts as not dark.
std::string themeOf(GtkSettings* settings) {
    gboolean dark = FALSE;
    GCharPtr name;
    {
        char* raw = nullptr;
        // g_object_get returns a newly allocated copy of the string, which name then owns and
        // frees.
        g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &raw, nullptr);
        name.reset(raw);
    }
    // A theme's dark variant is named "<theme>-dark" ("Adwaita-dark").
    const std::string_view theme = name ? std::string_view(name.get()) : std::string_view();
    // The suffix is the tail of a null-terminated string, so its data() can go to a C comparison.
    // For "Adwaita-dark", 12 characters, the tail starts at 7. The length test comes first because
    // substr would throw on a wrapped-around start.
    const bool darkName = theme.size() >= 5 && g_ascii_strcasecmp(theme.substr(theme.size() - 5).data(), "-dark") == 0;
    return dark || darkName ? "dark" : "light";
}

// "configure-event": a new size or place (logical pixels of the window's scale).
gboolean onConfigure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto& watch = **static_cast<Watched*>(data);
    // The product is computed in 64 bits. An 800x600 event at scale 2 becomes 1600x1200.
    const PhysicalSize size{std::int64_t{event->width} * watch.scale, std::int64_t{event->height} * watch.scale};
    const PhysicalPosition position{std::int64_t{event->x} * watch.scale, std::int64_t{event->y} * watch.scale};
    // One configure event can carry a move, a resize, both or neither, so the two are compared and
    // told separately.
    if (size != watch.size) {
        watch.size = size;
        watch.tell(ShellEvent::resized(size));
    }
    if (position != watch.position) {
        watch.position = position;
        watch.tell(ShellEvent::moved(position));
    }
    // FALSE lets the remaining handlers, GTK's own among them, see the event too.
    return FALSE;
}

// "notify::is-active": the window became, or stopped being, the active one.
void onActiveChanged(GObject* window, GParamSpec*, gpointer data) {
    auto& watch = **static_cast<Watched*>(data);
    const bool focused = gtk_window_is_active(GTK_WINDOW(window));
    if (focused == watch.focused) return;
    watch.focused = focused;
    watch.tell(ShellEvent::of(focused ? ShellEvent::Kind::Focused : ShellEvent::Kind::Unfocused));
}

// "notify::scale-factor": on a monitor of another scale.
void onScaleChanged(GObject* window, GParamSpec*, gpointer data) {
    auto& watch = **static_cast<Watched*>(data);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    if (scale == watch.scale) return;
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    watch.scale = scale;
    // The size is recorded along with the scale, so a configure event that reports this same size
    // is not told again as a resize. An 800x600 window going from scale 1 to 2 tells one scale
    // change carrying 1600x1200.
    watch.size = {std::int64_t{w} * scale, std::int64_t{h} * scale};
    watch.tell(ShellEvent::scaleChanged(double(scale), watch.size));
}

// The settings' "notify::gtk-theme-name" and "notify::gtk-application-prefer-dark-theme".
void onThemeChanged(GObject* settings, GParamSpec*, gpointer data) {
    auto& watch = **static_cast<Watched*>(data);
    if (!watch.window) return;
    std::string theme = themeOf(GTK_SETTINGS(settings));
    // Both settings lead here, and a theme switch may touch both or change only the name.
    // Comparing the resulting "dark" or "light" keeps it to one event at most per real change.
    if (theme == watch.theme) return;
    watch.theme = theme;
    watch.tell(ShellEvent::withText(ShellEvent::Kind::ThemeChanged, std::move(theme)));
}

// "delete-event": the user asks to close the window. It goes when the
// handler says so (once), not at once.
gboolean onDeleteRequested(GtkWidget*, GdkEvent*, gpointer data) {
    const Watched& watch = *static_cast<Watched*>(data);
    // With no handler to ask, FALSE lets GTK go on to its default, which destroys the window.
    if (!watch->onCloseRequested) return FALSE;
    // A further request while one is pending is swallowed, so the handler is not asked twice.
    if (watch->closing) return TRUE;
    watch->closing = true;
    // The closure may be kept and called later, so it holds the watch weakly and checks that the
    // window still exists. It destroys the widget directly and therefore has to be called on the
    // main thread.
    watch->onCloseRequested([weak = std::weak_ptr<WindowWatch>(watch)] {
        auto w = weak.lock();
        if (w && w->window) gtk_widget_destroy(w->window);
    });
    return TRUE;
}

void onWindowDestroyed(GtkWidget*, gpointer data) {
    auto& watch = **static_cast<Watched*>(data);
    watch.window = nullptr;
    // The settings object would otherwise keep calling onThemeChanged and keep its copies of the
    // watch alive. An id of 0 means the handler was not connected, as when the options have no
    // onEvent.
    for (gulong& handler : watch.themeHandlers) {
        if (handler) g_signal_handler_disconnect(gtk_settings_get_default(), handler);
        handler = 0;
    }
    // Comes last, when the watch is already detached: the window system passes a callback here
    // that ends the event loop.
    if (watch.onDestroy) watch.onDestroy();
}

}  // namespace

PhysicalSize GtkNativeWindow::innerSize() const {
    int w = 0, h = 0;
    gtk_window_get_size(gtk(), &w, &h);
    return {w * scale(), h * scale()};
}

// The frame includes the window manager's decorations. Before the widget is realized there is no
// GdkWindow to ask, and the inner size stands in.
PhysicalSize GtkNativeWindow::outerSize() const {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (!gdk) return innerSize();
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    return {frame.width * scale(), frame.height * scale()};
}

// The origin of the window's content on the screen, or 0,0 before the widget is realized.
PhysicalPosition GtkNativeWindow::innerPosition() const {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    int x = 0, y = 0;
    if (gdk) gdk_window_get_origin(gdk, &x, &y);
    return {x * scale(), y * scale()};
}

PhysicalPosition GtkNativeWindow::outerPosition() const {
    int x = 0, y = 0;
    gtk_window_get_position(gtk(), &x, &y);
    return {x * scale(), y * scale()};
}

std::string GtkNativeWindow::title() const {
    const char* t = gtk_window_get_title(gtk());
    return t ? t : "";
}

std::string GtkNativeWindow::theme() const {
    return themeOf(gtk_settings_get_default());
}

std::optional<MonitorInfo> GtkNativeWindow::currentMonitor() const {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (!gdk) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), gdk);
    if (!monitor) return std::nullopt;
    return describeMonitor(monitor);
}

void GtkNativeWindow::toggleMaximize() {
    if (gtk_window_is_maximized(gtk()))
        gtk_window_unmaximize(gtk());
    else
        gtk_window_maximize(gtk());
}

// Screen coordinates multiplied by this window's scale; 0,0 if the display has no seat.
PhysicalPosition GtkNativeWindow::cursorPosition() const {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    int x = 0, y = 0;
    if (seat) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    return {x * scale(), y * scale()};
}

// False as well while the widget has no GdkWindow yet.
bool GtkNativeWindow::stateHas(GdkWindowState flag) const {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    return gdk && (gdk_window_get_state(gdk) & flag);
}

Result<std::shared_ptr<NativeWindow>> createGtkWindow(const WindowOptions& o, std::span<const std::uint8_t> iconRgba,
                                                      std::function<void()> onDestroy) {
    // Without a display this returns an error, where plain gtk_init would end the process.
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display for the main window");
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, o.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(o.width), static_cast<int>(o.height));
    applySizeLimits(window, o);
    gtk_window_set_resizable(window, o.resizable);
    gtk_window_set_decorated(window, o.decorations);
    gtk_window_set_skip_taskbar_hint(window, o.skipTaskbar);
    gtk_window_set_keep_above(window, o.alwaysOnTop);
    gtk_window_set_keep_below(window, o.alwaysOnBottom);
    gtk_window_set_deletable(window, o.closable);
    gtk_window_set_accept_focus(window, o.focusable);
    if (o.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    // A position needs both coordinates; one alone is ignored.
    if (o.x && o.y) gtk_window_move(window, static_cast<int>(*o.x), static_cast<int>(*o.y));
    applyIcon(window, iconRgba);
    if (o.backgroundColor) applyBackground(widget, *o.backgroundColor);
    if (o.maximized) gtk_window_maximize(window);
    if (o.fullscreen) gtk_window_fullscreen(window);
    auto watch = std::make_shared<WindowWatch>();
    watch->window = widget;
    watch->onEvent = o.onEvent;
    watch->onCloseRequested = o.onCloseRequested;
    watch->onDestroy = std::move(onDestroy);
    // Scale and theme are filled in before any signal is connected, so the first comparison is
    // with the real starting values.
    watch->scale = gtk_widget_get_scale_factor(widget);
    GtkSettings* settings = gtk_settings_get_default();
    watch->theme = themeOf(settings);
    // Each connection gets its own heap copy of the shared pointer, and these keep the watch alive
    // after this function returns. This signal and the next are connected even without onEvent,
    // since closing has to work regardless.
    connectWithData(widget, "destroy", onWindowDestroyed, watch);
    connectWithData(widget, "delete-event", onDeleteRequested, watch);
    if (o.onEvent) {
        connectWithData(widget, "configure-event", onConfigure, watch);
        connectWithData(widget, "notify::is-active", onActiveChanged, watch);
        connectWithData(widget, "notify::scale-factor", onScaleChanged, watch);
        // The ids are kept because this connection is on the settings, which do not drop it when
        // the window goes.
        watch->themeHandlers[0] = connectWithData(settings, "notify::gtk-theme-name", onThemeChanged, watch);
        watch->themeHandlers[1] =
            connectWithData(settings, "notify::gtk-application-prefer-dark-theme", onThemeChanged, watch);
    }
    // Shown only after the handlers are connected, so that the events of the first showing are
    // told as well.
    if (o.visible) {
        gtk_widget_show(widget);
        if (o.focus) gtk_window_present(window);
    }
    return std::shared_ptr<NativeWindow>(std::make_shared<GtkNativeWindow>(widget, o));
}

std::vector<MonitorInfo> allMonitors() {
    std::vector<MonitorInfo> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        out.push_back(describeMonitor(gdk_display_get_monitor(display, i)));
    return out;
}

std::optional<MonitorInfo> primaryMonitor() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    // A display need not name a primary monitor; the first one listed then takes its place.
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    return describeMonitor(monitor);
}

}  // namespace solvane::platform::gtk
