// Ownership of GLib, GTK and WebKit objects: base's one owner (base/owned.h)
// per kind of reference instead of manual unref/free calls.
#pragma once

#include <glib-object.h>
#include <glib.h>
#include <webkit2/webkit2.h>

#include <utility>

#include "base/owned.h"

namespace solvane::platform::gtk {

// Owns one reference (or the allocation) of a `T` and releases it with `Free`.
template <typename T, auto Free>
using OwnedRef = Owned<T*, static_cast<T*>(nullptr), Free>;

template <typename T>
using GObjectPtr = OwnedRef<T, g_object_unref>;
using GBytesPtr = OwnedRef<GBytes, g_bytes_unref>;
using GCharPtr = OwnedRef<char, g_free>;
using UserScriptPtr = OwnedRef<WebKitUserScript, webkit_user_script_unref>;
using ApplicationInfoPtr = OwnedRef<WebKitApplicationInfo, webkit_application_info_unref>;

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
