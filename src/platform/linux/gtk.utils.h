// Ownership of GLib, GTK and WebKit objects: an owning pointer per kind of
// reference instead of manual unref/free calls.
#pragma once

#include <glib-object.h>
#include <glib.h>
#include <webkit2/webkit2.h>

#include <memory>

namespace solvane::platform::gtk {

template <auto Free>
struct Releaser {
    template <typename T>
    void operator()(T* p) const {
        if (p) Free(p);
    }
};

// Owns one reference (or the allocation) and releases it with `Free`.
template <typename T, auto Free>
using Owned = std::unique_ptr<T, Releaser<Free>>;

template <typename T>
using GObjectPtr = Owned<T, g_object_unref>;
using GBytesPtr = Owned<GBytes, g_bytes_unref>;
using GCharPtr = Owned<char, g_free>;
using UserScriptPtr = Owned<WebKitUserScript, webkit_user_script_unref>;
using ApplicationInfoPtr = Owned<WebKitApplicationInfo, webkit_application_info_unref>;

// Takes over a reference that the caller was given (a "transfer full" return).
template <typename T>
GObjectPtr<T> adopt(T* object) {
    return GObjectPtr<T>(object);
}

// Connects `handler` with a heap copy of `data` that GLib frees when the
// handler goes: one user-data type per signal.
template <typename Data, typename Handler>
gulong connectWithData(gpointer instance, const char* signal, Handler handler, Data data) {
    return g_signal_connect_data(
        instance, signal, G_CALLBACK(handler), new Data(std::move(data)),
        +[](gpointer p, GClosure*) { delete static_cast<Data*>(p); }, GConnectFlags(0));
}

}  // namespace solvane::platform::gtk
