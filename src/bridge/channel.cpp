/*
 * Sends payloads from the host to a page callback as evaluated scripts. Both `Channel::send` and
 * `sendOneShot` test the payload's size first: a small one is written into the script itself, a
 * larger one is parked in the cache under a fresh data id and the script carries just that id, in
 * a header of its fetch. A parked entry leaves the cache through `take`, or through `dropWebview`
 * for a whole web view. Data ids are process-wide, while message indexes belong to one channel.
 */
#include "bridge/channel.h"

#include "bridge/args.h"
#include "bridge/page_scripts.h"

namespace solvane {

namespace {
std::atomic<std::uint32_t> gNextDataId{0};  // process-wide; wraps at 2^32

// The limits are exclusive: a JSON text of 8191 bytes goes inline, one of 8192 is parked.
bool isInline(const ChannelPayload& payload) {
    if (const auto* json = std::get_if<JsonText>(&payload)) return json->text.size() < kInlineJsonLimit;
    return std::get<ByteBuffer>(payload).size() < kInlineBytesLimit;
}

// The result is spliced into a script as a JavaScript expression. JSON text goes in verbatim, so
// it must already be valid JSON; bytes become an ArrayBuffer.
std::string inlineValue(const ChannelPayload& payload) {
    if (const auto* json = std::get_if<JsonText>(&payload)) return json->text;
    return "new Uint8Array(" + byteArrayJson(std::get<ByteBuffer>(payload).span()) + ").buffer";
}

// Leaves two parentheses open, that of `then(` and that of the callback call, so the caller
// appends the callback id and arguments and closes both.
std::string fetchPrefix(std::uint32_t dataId) {
    return "window.__BRIDGE_INTERNALS__.invoke('plugin:__BRIDGE_CHANNEL__|fetch', null, { headers: { "
           "'Bridge-Channel-Id': '" +
           std::to_string(dataId) + "' } }).then((response) => " + std::string(kRunCallback);
}
}  // namespace

std::uint32_t nextChannelDataId() {
    // Relaxed order is enough because the ids need only be distinct; the parked data itself is
    // published under the cache's mutex.
    return gNextDataId.fetch_add(1, std::memory_order_relaxed);
}

std::uint32_t ChannelDataCache::park(ChannelPayload payload, std::string webview) {
    const std::uint32_t id = nextChannelDataId();
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(id, Entry{std::move(webview), std::move(payload)});
    return id;
}

void ChannelDataCache::dropWebview(std::string_view webview) {
    // Declared before the locked scope so that the payloads are destroyed after the mutex is
    // released.
    std::vector<Entry> released;
    {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second.webview == webview) {
                released.push_back(std::move(it->second));
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }
}

std::optional<ChannelPayload> ChannelDataCache::take(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    // Moved out before the erase, which destroys the entry. A second `take` of the same id finds
    // nothing.
    ChannelPayload payload = std::move(it->second.payload);
    entries_.erase(it);
    return payload;
}

std::size_t ChannelDataCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::string byteArrayJson(std::span<const std::uint8_t> bytes) {
    std::string out = "[";
    // Each byte needs at most three digits and a comma, plus two brackets: 3 bytes reserve 14
    // characters, and "[1,2,3]" uses 7.
    out.reserve(bytes.size() * 4 + 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(bytes[i]);
    }
    return out + "]";
}

namespace channel_scripts {

std::string inlineMessage(CallbackId channel, const ChannelPayload& payload, std::uint32_t index) {
    return std::string(kRunCallback) + std::to_string(channel) + ", { message: " + inlineValue(payload) +
           ", index: " + std::to_string(index) + " })";
}

std::string parkedMessage(CallbackId channel, std::uint32_t dataId, std::uint32_t index) {
    return fetchPrefix(dataId) + std::to_string(channel) + ", { message: response, index: " + std::to_string(index) +
           " })).catch(console.error)";
}

// `count` is one past the last index: after messages 0, 1 and 2 the end message carries index 3.
std::string end(CallbackId channel, std::uint32_t count) {
    return std::string(kRunCallback) + std::to_string(channel) + ", { end: true, index: " + std::to_string(count) +
           " })";
}

std::string oneShotInline(CallbackId callback, const ChannelPayload& payload) {
    return std::string(kRunCallback) + std::to_string(callback) + ", " + inlineValue(payload) + ")";
}

std::string oneShotParked(CallbackId callback, std::uint32_t dataId) {
    return fetchPrefix(dataId) + std::to_string(callback) + ", response)).catch(console.error)";
}

}  // namespace channel_scripts

Result<void> Channel::send(ChannelPayload message) {
    // The index is used up even if the send fails, and the end message counts it too.
    const std::uint32_t index = counter_.fetch_add(1, std::memory_order_relaxed);
    if (isInline(message)) return webview_->evaluateScript(channel_scripts::inlineMessage(id_, message, index));
    // Parked before the fetch script exists, so the fetch always finds it.
    const std::uint32_t dataId = cache_->park(std::move(message), webview_->label());
    auto sent = webview_->evaluateScript(channel_scripts::parkedMessage(id_, dataId, index));
    if (!sent) cache_->take(dataId);  // the page is gone: nobody will fetch it
    return sent;
}

// A destructor has no way to report a failed script, so the result is discarded. The shared
// pointer keeps the web view object alive until this call.
Channel::~Channel() {
    (void)webview_->evaluateScript(channel_scripts::end(id_, counter_.load()));
}

// Chooses between inline and parked as `Channel::send` does, but the payload itself is the
// callback's argument, with no object around it.
Result<void> sendOneShot(platform::Webview& webview, ChannelDataCache& cache, CallbackId callback,
                         ChannelPayload payload) {
    if (isInline(payload)) return webview.evaluateScript(channel_scripts::oneShotInline(callback, payload));
    const std::uint32_t dataId = cache.park(std::move(payload), webview.label());
    auto sent = webview.evaluateScript(channel_scripts::oneShotParked(callback, dataId));
    if (!sent) cache.take(dataId);  // the page is gone: nobody will fetch it
    return sent;
}

}  // namespace solvane
