/*
 * Turns the messages posted by the page's drop script into typed drag events. One object must both
 * supply the script and read the messages, because the random token made in its constructor is
 * what ties them together. A message is checked for the marker, then the token, and then split
 * into step and position. File paths are read only for a drop, from the File objects that came
 * with the message.
 */
#include "platform/win32/win32.drops.h"

#include <array>
#include <charconv>
#include <cstdint>

#include "platform/os.h"
#include "platform/page_drops.h"
#include "platform/win32/win32.com.h"

namespace solvane::platform::win32 {
namespace {

// The paths of the runtime's File objects that came with a message, each as
// its UTF-16 units.
std::vector<std::u16string> filePaths(ICoreWebView2WebMessageReceivedEventArgs* args) {
    std::vector<std::u16string> paths;
    ComRef<ICoreWebView2WebMessageReceivedEventArgs2> args2;
    // The additional objects are reached through the second version of the interface. If the
    // runtime lacks it, `args2` stays empty and the result is an empty list.
    if (args)
        args->QueryInterface(IID_ICoreWebView2WebMessageReceivedEventArgs2, reinterpret_cast<void**>(args2.put()));
    ComRef<ICoreWebView2ObjectCollectionView> objects;
    UINT32 count = 0;
    if (!args2 || FAILED(args2->get_AdditionalObjects(objects.put())) || !objects || FAILED(objects->get_Count(&count)))
        return paths;
    paths.reserve(count);
    for (UINT32 i = 0; i < count; ++i) {
        ComRef<IUnknown> object;
        // An object that is missing, is not a file or gives no path is skipped, so the list can be
        // shorter than `count`.
        if (FAILED(objects->GetValueAtIndex(i, object.put())) || !object) continue;
        auto file = object.as<ICoreWebView2File>(IID_ICoreWebView2File);
        CoText path;
        if (!file || FAILED(file->get_Path(path.put()))) continue;
        const std::wstring_view units = path.view();
        // Copied unit by unit, without conversion, so an unpaired surrogate in a file name
        // survives.
        paths.emplace_back(units.begin(), units.end());
    }
    return paths;
}

// "<x> <y>": the position in the web view's pixels.
bool readPosition(std::wstring_view text, PhysicalPosition& out) {
    std::array<std::int64_t, 2> values{};
    for (auto& value : values) {
        while (!text.empty() && text.front() == L' ') text.remove_prefix(1);
        std::string digits;
        while (!text.empty() && (text.front() == L'-' || (text.front() >= L'0' && text.front() <= L'9'))) {
            digits += static_cast<char>(text.front());
            text.remove_prefix(1);
        }
        // The loop above accepts '-' anywhere, so the whole run must parse as one number: "-5"
        // passes, while "1-2" stops at the second sign and is refused. A number too large for 64
        // bits is refused too.
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return false;
    }
    out = {static_cast<std::int32_t>(values[0]), static_cast<std::int32_t>(values[1])};
    // Text after the second number makes the result false although `out` is already set, so `out`
    // counts only on true.
    return text.empty();
}

}  // namespace

PageDrops::PageDrops() {
    std::array<std::uint8_t, 16> random{};
    os().randomBytes(random);
    // Each byte gives two hex digits, high half first: 0xa7 becomes "a7". The 16 bytes make a
    // token of 32 characters, none of which needs escaping in the script's string.
    for (std::uint8_t b : random) {
        token_ += "0123456789abcdef"[b >> 4];
        token_ += "0123456789abcdef"[b & 15];
    }
}

std::string PageDrops::script() const {
    return pageDropScript(token_);
}

// The result tells whether the message was a drop message, not whether an event was sent. False
// leaves it to the caller; true means it is dealt with, even if it was malformed or had the wrong
// token.
bool PageDrops::take(ICoreWebView2WebMessageReceivedEventArgs* args, std::wstring_view text,
                     const std::function<void(ShellEvent)>& onEvent) const {
    // (Asked of every message the page posts: nothing is made for the bridge's own.)
    static const std::wstring marker(kPageDropMarker.begin(), kPageDropMarker.end());
    if (!text.starts_with(marker)) return false;
    text.remove_prefix(marker.size());
    const std::wstring token(token_.begin(), token_.end());
    // The space after the token is required, so a longer word that merely begins with the token
    // does not pass.
    if (!text.starts_with(token) || text.size() <= token.size() || text[token.size()] != L' ' || !onEvent) return true;
    text.remove_prefix(token.size() + 1);
    const std::size_t space = text.find(L' ');
    // For "drop 10 20" the step is "drop" and the rest "10 20". Without a space, `substr` takes
    // the whole text as the step.
    const std::wstring_view step = text.substr(0, space);
    const std::wstring_view rest = space == std::wstring_view::npos ? std::wstring_view() : text.substr(space + 1);
    PhysicalPosition position{};
    if (step == L"leave") {
        if (rest.empty()) onEvent(ShellEvent::of(ShellEvent::Kind::DragLeft));
    } else if (readPosition(rest, position)) {
        if (step == L"enter") onEvent(ShellEvent::drag(ShellEvent::Kind::DragEntered, position));
        if (step == L"over") onEvent(ShellEvent::drag(ShellEvent::Kind::DragOver, position));
        if (step == L"drop") {
            auto paths = filePaths(args);
            // A drop that yields no path sends no event, so receivers of Dropped have at least
            // one.
            if (!paths.empty()) onEvent(ShellEvent::drag(ShellEvent::Kind::Dropped, position, std::move(paths)));
        }
    }
    return true;
}

}  // namespace solvane::platform::win32
