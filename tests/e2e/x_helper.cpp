// What the end-to-end tests need another X client for:
//   x_helper close <window id>          asks the window to close, as a window
//                                       manager's close button does (WM_DELETE_WINDOW)
//   x_helper theme <name>               becomes the display's settings manager
//                                       (XSETTINGS) with the theme Net/ThemeName,
//                                       as a desktop does when the user picks one;
//                                       prints "ready", and stays until ended
//   x_helper drag files <path>...       a small window at the screen's top left
//   x_helper drag text <text>           whose content can be dragged: the files
//                                       (as a text/uri-list) or a text; the test
//                                       moves the pointer. Prints "ready" once
//                                       shown, and the drag's outcome as it ends.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int closeWindow(const char* id) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 2;
    const Window window = std::strtoul(id, nullptr, 0);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XCloseDisplay(display);
    return 0;
}

// The XSETTINGS property with one setting: Net/ThemeName, a text.
std::vector<unsigned char> themeSettings(const std::string& theme) {
    std::vector<unsigned char> out;
    const auto card32 = [&](std::uint32_t value) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    };
    const auto padded = [&](const std::string& text) {
        out.insert(out.end(), text.begin(), text.end());
        while (out.size() % 4) out.push_back(0);
    };
    const std::string name = "Net/ThemeName";
    out = {0, 0, 0, 0};  // LSBFirst, padding
    card32(1);           // serial
    card32(1);           // one setting
    out.push_back(1);    // a string
    out.push_back(0);
    out.push_back(static_cast<unsigned char>(name.size()));
    out.push_back(static_cast<unsigned char>(name.size() >> 8));
    padded(name);
    card32(0);  // last changed at serial 0
    card32(static_cast<std::uint32_t>(theme.size()));
    padded(theme);
    return out;
}

int manageSettings(const std::string& theme) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 2;
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    const Window manager = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    const Atom settings = XInternAtom(display, "_XSETTINGS_SETTINGS", False);
    const auto bytes = themeSettings(theme);
    XChangeProperty(display, manager, settings, settings, 8, PropModeReplace, bytes.data(),
                    static_cast<int>(bytes.size()));
    const Atom selection = XInternAtom(display, ("_XSETTINGS_S" + std::to_string(screen)).c_str(), False);
    XSetSelectionOwner(display, selection, manager, CurrentTime);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = root;
    event.xclient.message_type = XInternAtom(display, "MANAGER", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = static_cast<long>(selection);
    event.xclient.data.l[2] = static_cast<long>(manager);
    XSendEvent(display, root, False, StructureNotifyMask, &event);
    XSync(display, False);
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) XNextEvent(display, &event);
}

struct DragSource {
    bool files = true;
    std::vector<std::string> values;  // paths as bytes, or the one text
};

void giveData(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
    const auto* source = static_cast<DragSource*>(user);
    if (!source->files) {
        gtk_selection_data_set_text(data, source->values.at(0).c_str(), -1);
        return;
    }
    std::vector<gchar*> uris;
    for (const auto& path : source->values) uris.push_back(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(data, uris.data());
    for (gchar* uri : uris) g_free(uri);
}

void dragEnded(GtkWidget*, GdkDragContext*, GtkDragResult result, gpointer) {
    std::printf("failed %d\n", static_cast<int>(result));
    std::fflush(stdout);
    gtk_main_quit();
}

void dragDone(GtkWidget*, GdkDragContext*, gpointer) {
    std::printf("ended\n");
    std::fflush(stdout);
    gtk_main_quit();
}

gboolean shown(GtkWidget*, GdkEvent*, gpointer) {
    std::printf("ready\n");
    std::fflush(stdout);
    return FALSE;
}

int drag(bool files, std::vector<std::string> values) {
    static DragSource source;
    source = {files, std::move(values)};
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    GtkTargetEntry target = files ? GtkTargetEntry{const_cast<char*>("text/uri-list"), 0, 0}
                                  : GtkTargetEntry{const_cast<char*>("text/plain;charset=utf-8"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    if (!files) gtk_drag_source_add_text_targets(box);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(giveData), &source);
    g_signal_connect(box, "drag-failed", G_CALLBACK(dragEnded), nullptr);
    g_signal_connect(box, "drag-end", G_CALLBACK(dragDone), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(shown), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "close") == 0) return closeWindow(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "theme") == 0) return manageSettings(argv[2]);
    if (argc >= 4 && std::strcmp(argv[1], "drag") == 0) {
        gtk_init(nullptr, nullptr);
        return drag(std::strcmp(argv[2], "files") == 0, std::vector<std::string>(argv + 3, argv + argc));
    }
    std::fprintf(stderr, "usage: x_helper close <window> | theme <name> | drag files <path>... | drag text <text>\n");
    return 2;
}
