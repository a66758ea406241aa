// File drops on the web view, for the application: a drag from another
// application never reaches WebKit's own handling (which would open a dropped
// file in place of the page, or drop its name into a form field). A drag of
// files (a text/uri-list with file: URIs) is told as entered, over, dropped
// or left, with the files' paths as their bytes; any other drag from outside
// (a text, a link) is refused. The page's own drags, inside the web view,
// stay WebKit's.
//
// Threading: main thread only.
#include <cstring>

#include "base/utf8.h"
#include "platform/linux/gtk.backend.h"
#include "platform/linux/gtk.utils.h"

namespace solvane::platform::gtk {
namespace {

struct DropWatch {
    enum class State { Unknown, Asked, Files, Refused };
    GtkWidget* view = nullptr;
    std::function<void(ShellEvent)> onEvent;
    GdkDragContext* context = nullptr;  // the drag being watched (not held: GTK's for the drag's length)
    State state = State::Unknown;
    std::vector<std::u16string> paths;
    PhysicalPosition position;
    bool dropping = false;
    bool leaving = false;  // a leave that a drop may still follow

    void tell(ShellEvent event) const {
        if (onEvent) onEvent(std::move(event));
    }
    void follow(GdkDragContext* drag) {
        if (drag == context) return;
        context = drag;
        state = State::Unknown;
        paths.clear();
        position = {};
        dropping = leaving = false;
    }
    void place(int x, int y) {
        const std::int64_t scale = gtk_widget_get_scale_factor(view);
        position = {x * scale, y * scale};
    }
};
using Watched = std::shared_ptr<DropWatch>;

GdkAtom uriList() {
    return gdk_atom_intern_static_string("text/uri-list");
}

bool fromOutside(GdkDragContext* drag) {
    return gtk_drag_get_source_widget(drag) == nullptr;
}

bool offersUris(GdkDragContext* drag) {
    for (GList* target = gdk_drag_context_list_targets(drag); target; target = target->next)
        if (GDK_POINTER_TO_ATOM(target->data) == uriList()) return true;
    return false;
}

GdkDragAction acceptedAction(GdkDragContext* drag) {
    return (gdk_drag_context_get_actions(drag) & GDK_ACTION_COPY) ? GDK_ACTION_COPY
                                                                  : gdk_drag_context_get_suggested_action(drag);
}

// The local files of a URI list, as the bytes of their paths.
std::vector<std::u16string> filePaths(GtkSelectionData* data) {
    std::vector<std::u16string> paths;
    OwnedRef<char*, g_strfreev> uris(gtk_selection_data_get_uris(data));
    for (char** uri = uris.get(); uri && *uri; ++uri) {
        char* host = nullptr;
        GCharPtr path(g_filename_from_uri(*uri, &host, nullptr));
        GCharPtr hostName(host);
        const bool local =
            !host || !*host || std::strcmp(host, "localhost") == 0 || std::strcmp(host, g_get_host_name()) == 0;
        if (path && local) paths.push_back(toUtf16Escaped(path.get()));
    }
    return paths;
}

gboolean onDragMotion(GtkWidget* widget, GdkDragContext* drag, gint x, gint y, guint time, gpointer data) {
    if (!fromOutside(drag)) return FALSE;
    DropWatch& watch = **static_cast<Watched*>(data);
    watch.follow(drag);
    watch.leaving = false;
    watch.place(x, y);
    switch (watch.state) {
        case DropWatch::State::Unknown:
            if (!offersUris(drag)) {
                watch.state = DropWatch::State::Refused;
                gdk_drag_status(drag, GdkDragAction(0), time);
                break;
            }
            // Whether it holds files is known from its data: the answer
            // to this motion waits for them.
            watch.state = DropWatch::State::Asked;
            gtk_drag_get_data(widget, drag, uriList(), time);
            break;
        case DropWatch::State::Asked:
            break;
        case DropWatch::State::Files:
            gdk_drag_status(drag, acceptedAction(drag), time);
            watch.tell(ShellEvent::drag(ShellEvent::Kind::DragOver, watch.position));
            break;
        case DropWatch::State::Refused:
            gdk_drag_status(drag, GdkDragAction(0), time);
            break;
    }
    return TRUE;
}

void onDragData(GtkWidget* widget, GdkDragContext* drag, gint, gint, GtkSelectionData* selection, guint, guint time,
                gpointer data) {
    if (!fromOutside(drag)) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    DropWatch& watch = **static_cast<Watched*>(data);
    watch.follow(drag);
    if (watch.state == DropWatch::State::Asked) {
        watch.paths = filePaths(selection);
        if (watch.paths.empty()) {
            watch.state = DropWatch::State::Refused;
            if (!watch.dropping) gdk_drag_status(drag, GdkDragAction(0), time);
        } else {
            watch.state = DropWatch::State::Files;
            if (!watch.dropping) gdk_drag_status(drag, acceptedAction(drag), time);
            watch.tell(ShellEvent::drag(ShellEvent::Kind::DragEntered, watch.position, watch.paths));
        }
    }
    if (!watch.dropping) return;
    const bool files = watch.state == DropWatch::State::Files;
    if (files) watch.tell(ShellEvent::drag(ShellEvent::Kind::Dropped, watch.position, watch.paths));
    gtk_drag_finish(drag, files, FALSE, time);
    watch.follow(nullptr);
}

gboolean onDragDrop(GtkWidget* widget, GdkDragContext* drag, gint x, gint y, guint time, gpointer data) {
    if (!fromOutside(drag)) return FALSE;
    DropWatch& watch = **static_cast<Watched*>(data);
    watch.follow(drag);
    watch.leaving = false;
    watch.dropping = true;
    watch.place(x, y);
    switch (watch.state) {
        case DropWatch::State::Files:
            watch.tell(ShellEvent::drag(ShellEvent::Kind::Dropped, watch.position, watch.paths));
            gtk_drag_finish(drag, TRUE, FALSE, time);
            watch.follow(nullptr);
            break;
        case DropWatch::State::Unknown:
            if (offersUris(drag)) {
                watch.state = DropWatch::State::Asked;
                gtk_drag_get_data(widget, drag, uriList(), time);  // finished as the data arrives
                break;
            }
            [[fallthrough]];
        case DropWatch::State::Refused:
            gtk_drag_finish(drag, FALSE, FALSE, time);
            watch.follow(nullptr);
            break;
        case DropWatch::State::Asked:
            break;  // finished as the data arrives
    }
    return TRUE;
}

// GTK sends a leave before each drop as well: it is a leave only when no
// drop follows it.
void onDragLeave(GtkWidget* widget, GdkDragContext* drag, guint, gpointer data) {
    if (!fromOutside(drag)) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    const Watched& watched = *static_cast<Watched*>(data);
    if (watched->context != drag) return;
    watched->leaving = true;
    queueOnMainThread([weak = std::weak_ptr<DropWatch>(watched), drag] {
        auto watch = weak.lock();
        if (!watch || watch->context != drag || !watch->leaving) return;
        if (watch->state == DropWatch::State::Files) watch->tell(ShellEvent::of(ShellEvent::Kind::DragLeft));
        watch->follow(nullptr);
    });
}

}  // namespace

void takeDrops(WebKitWebView* view, std::function<void(ShellEvent)> onEvent) {
    auto watch = std::make_shared<DropWatch>();
    watch->view = GTK_WIDGET(view);
    watch->onEvent = std::move(onEvent);
    // Before WebKit's own handlers, which run last.
    connectWithData(view, "drag-motion", onDragMotion, watch);
    connectWithData(view, "drag-data-received", onDragData, watch);
    connectWithData(view, "drag-drop", onDragDrop, watch);
    connectWithData(view, "drag-leave", onDragLeave, watch);
}

}  // namespace solvane::platform::gtk
