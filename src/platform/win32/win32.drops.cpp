#include "platform/win32/win32.drops.h"

#include <shellapi.h>
#include <shlobj.h>

#include <string>
#include <utility>
#include <vector>

#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // (COM objects: see win32.com.h)

namespace solvane::platform::win32 {
namespace {

// The paths of the files a drag carries (CF_HDROP), each as its UTF-16
// units; none for a drag of anything else (a text, a link).
std::vector<std::u16string> droppedPaths(IDataObject* data) {
    std::vector<std::u16string> paths;
    FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    if (!data || FAILED(data->GetData(&format, &medium))) return paths;
    // The list is read once, in one walk: DragQueryFileW walks it from its
    // start for each index, which made a drop of many files quadratic.
    if (const auto* drop = static_cast<const DROPFILES*>(GlobalLock(medium.hGlobal))) {
        const SIZE_T size = GlobalSize(medium.hGlobal);
        if (size >= sizeof(DROPFILES) && drop->pFiles >= sizeof(DROPFILES) && drop->pFiles < size) {
            const char* list = reinterpret_cast<const char*>(drop) + drop->pFiles;
            const char* const end = reinterpret_cast<const char*>(drop) + size;
            if (drop->fWide) {
                // Names of UTF-16 units, each ended by a NUL, the list by another.
                const auto* at = reinterpret_cast<const char16_t*>(list);
                const auto* const stop = at + (end - list) / 2;
                while (at < stop && *at) {
                    const char16_t* name = at;
                    while (at < stop && *at) ++at;
                    paths.emplace_back(name, at);
                    ++at;
                }
            } else {
                // Names in the ANSI code page (an old program's drag).
                while (list < end && *list) {
                    const char* name = list;
                    while (list < end && *list) ++list;
                    const int length = static_cast<int>(list - name);
                    std::wstring wide(
                        static_cast<std::size_t>(MultiByteToWideChar(CP_ACP, 0, name, length, nullptr, 0)), L'\0');
                    MultiByteToWideChar(CP_ACP, 0, name, length, wide.data(), static_cast<int>(wide.size()));
                    paths.emplace_back(wide.begin(), wide.end());
                    ++list;
                }
            }
        }
        GlobalUnlock(medium.hGlobal);
    }
    ReleaseStgMedium(&medium);
    return paths;
}

// The window's drop target: a drag of files over the web view is told to the
// application (the web view's own drop handling is off); any other drag
// from outside is refused.
class FileDropTarget final : public ComObject<IDropTarget> {
public:
    FileDropTarget(HWND webviewWindow, std::function<void(ShellEvent)> onEvent)
        : ComObject({&IID_IDropTarget}), webviewWindow_(webviewWindow), onEvent_(std::move(onEvent)) {}

    HRESULT STDMETHODCALLTYPE DragEnter(IDataObject* data, DWORD, POINTL point, DWORD* effect) override {
        paths_ = droppedPaths(data);
        if (!paths_.empty()) tell(ShellEvent::drag(ShellEvent::Kind::DragEntered, place(point), paths_));
        return answer(effect);
    }
    HRESULT STDMETHODCALLTYPE DragOver(DWORD, POINTL point, DWORD* effect) override {
        if (!paths_.empty()) tell(ShellEvent::drag(ShellEvent::Kind::DragOver, place(point)));
        return answer(effect);
    }
    HRESULT STDMETHODCALLTYPE DragLeave() override {
        if (!paths_.empty()) tell(ShellEvent::of(ShellEvent::Kind::DragLeft));
        paths_.clear();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Drop(IDataObject* data, DWORD, POINTL point, DWORD* effect) override {
        paths_ = droppedPaths(data);
        if (!paths_.empty()) tell(ShellEvent::drag(ShellEvent::Kind::Dropped, place(point), paths_));
        const HRESULT answered = answer(effect);
        paths_.clear();
        return answered;
    }

private:
    HRESULT answer(DWORD* effect) const {
        if (!effect) return E_INVALIDARG;
        *effect = paths_.empty() ? DROPEFFECT_NONE : DROPEFFECT_COPY;
        return S_OK;
    }
    // Screen pixels to the web view's.
    PhysicalPosition place(POINTL point) const {
        POINT p{point.x, point.y};
        ScreenToClient(webviewWindow_, &p);
        return {p.x, p.y};
    }
    void tell(ShellEvent event) const {
        if (onEvent_) onEvent_(std::move(event));
    }

    HWND webviewWindow_;
    std::function<void(ShellEvent)> onEvent_;
    std::vector<std::u16string> paths_;  // of the drag over the window, none when it is not of files
};

}  // namespace

Result<void> WindowDrops::start(HWND window, HWND webviewWindow, std::function<void(ShellEvent)> onEvent) {
    stop();
    ComRef<IDropTarget> target(new FileDropTarget(webviewWindow, std::move(onEvent)));
    const HRESULT taken = RegisterDragDrop(window, target.get());
    if (FAILED(taken)) return fail("cannot take file drops on the window: " + errorText(static_cast<DWORD>(taken)));
    window_ = window;
    target_ = std::move(target);
    return {};
}

void WindowDrops::stop() {
    if (window_) RevokeDragDrop(window_);
    window_ = nullptr;
    target_ = ComRef<IDropTarget>();
}

}  // namespace solvane::platform::win32
