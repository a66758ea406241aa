// The main window: a GtkWindow made from the window options, its queries,
// and the monitors.
//
// Threading: main thread only.
#include <cstdio>

#include "platform/linux/gtk.backend.h"
#include "platform/linux/gtk.utils.h"

namespace solvane::platform::gtk {
namespace {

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
    if (mask) gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
}

void applyIcon(GtkWindow* window, std::span<const std::uint8_t> iconRgba) {
    constexpr int kSide = 32;
    if (iconRgba.size() != kSide * kSide * 4) return;
    // The pixels are the executable's own constant data: nothing to free.
    GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_data(iconRgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, kSide, kSide,
                                                        kSide * 4, nullptr, nullptr));
    gtk_window_set_icon(window, icon.get());
}

void applyBackground(GtkWidget* widget, const Color& c) {
    char css[96];
    std::snprintf(css, sizeof css, "window { background-color: rgba(%d,%d,%d,%.3f); }", c.red, c.green, c.blue,
                  c.alpha / 255.0);
    GObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// The "destroy" signal's data.
struct DestroyTarget {
    std::function<void()> onDestroy;
};

void onWindowDestroyed(GtkWidget*, gpointer data) {
    static_cast<DestroyTarget*>(data)->onDestroy();
}

}  // namespace

PhysicalSize GtkNativeWindow::innerSize() const {
    int w = 0, h = 0;
    gtk_window_get_size(gtk(), &w, &h);
    return {w * scale(), h * scale()};
}

PhysicalSize GtkNativeWindow::outerSize() const {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (!gdk) return innerSize();
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    return {frame.width * scale(), frame.height * scale()};
}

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
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark ? "dark" : "light";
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

PhysicalPosition GtkNativeWindow::cursorPosition() const {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    int x = 0, y = 0;
    if (seat) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    return {x * scale(), y * scale()};
}

bool GtkNativeWindow::stateHas(GdkWindowState flag) const {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    return gdk && (gdk_window_get_state(gdk) & flag);
}

Result<std::shared_ptr<NativeWindow>> createGtkWindow(const WindowOptions& o, std::span<const std::uint8_t> iconRgba,
                                                      std::function<void()> onDestroy) {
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
    if (o.x && o.y) gtk_window_move(window, static_cast<int>(*o.x), static_cast<int>(*o.y));
    applyIcon(window, iconRgba);
    if (o.backgroundColor) applyBackground(widget, *o.backgroundColor);
    if (o.maximized) gtk_window_maximize(window);
    if (o.fullscreen) gtk_window_fullscreen(window);
    connectWithData(widget, "destroy", onWindowDestroyed, DestroyTarget{std::move(onDestroy)});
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
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    return describeMonitor(monitor);
}

}  // namespace solvane::platform::gtk
