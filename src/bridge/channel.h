// Channels: numbered messages from a host command to one page callback.
// Small payloads go inline in an evaluated script; large ones are parked in
// the `ChannelDataCache` and pulled by the page with the fetch command.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "bridge/command.h"

namespace solvane {

inline constexpr std::size_t kInlineJsonLimit = 8192;   // JSON texts shorter than this go inline
inline constexpr std::size_t kInlineBytesLimit = 1024;  // byte payloads shorter than this go inline

// A parked payload: JSON text or raw bytes.
using ChannelPayload = std::variant<JsonText, ByteBuffer>;

// The next data id of the process-wide counter (starts at 0, wraps at 2^32).
std::uint32_t nextChannelDataId();

// Parked payloads until their fetch, each for the web view it was sent to.
// Thread-safe: `mutex_` guards `entries_` and is held only for one insertion,
// removal or sweep; payloads are released outside it.
class ChannelDataCache {
public:
    std::uint32_t park(ChannelPayload payload, std::string webview);  // draws the next data id
    std::optional<ChannelPayload> take(std::uint32_t id);
    // Drops what was parked for a web view whose page went away (it navigated
    // or reloaded): nobody will fetch it.
    void dropWebview(std::string_view webview);
    std::size_t size() const;

private:
    struct Entry {
        std::string webview;
        ChannelPayload payload;
    };
    mutable std::mutex mutex_;
    std::unordered_map<std::uint32_t, Entry> entries_;
};

// One channel to a page callback. Messages may be sent from any thread; the
// index comes from one atomic add per message. Dropping the channel sends the
// end message with the number of messages sent.
class Channel {
public:
    Channel(CallbackId id, std::shared_ptr<platform::Webview> webview, ChannelDataCache& cache)
        : id_(id), webview_(std::move(webview)), cache_(&cache) {}
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    CallbackId id() const { return id_; }
    Result<void> send(const Json& message) { return send(ChannelPayload(JsonText{dumpJson(message)})); }
    Result<void> send(ChannelPayload message);

private:
    CallbackId id_;
    std::shared_ptr<platform::Webview> webview_;
    ChannelDataCache* cache_;
    std::atomic<std::uint32_t> counter_{0};
};

// The reply of a post-message invocation through a one-shot channel on its
// success callback: no index, no end message.
Result<void> sendOneShot(platform::Webview& webview, ChannelDataCache& cache, CallbackId callback,
                         ChannelPayload payload);

// "new Uint8Array([1,2,3]).buffer" and "[1,2,3]".
std::string byteArrayJson(std::span<const std::uint8_t> bytes);

// The scripts the host evaluates for channels.
namespace channel_scripts {
std::string inlineMessage(CallbackId channel, const ChannelPayload& payload, std::uint32_t index);
std::string parkedMessage(CallbackId channel, std::uint32_t dataId, std::uint32_t index);
std::string end(CallbackId channel, std::uint32_t count);
std::string oneShotInline(CallbackId callback, const ChannelPayload& payload);
std::string oneShotParked(CallbackId callback, std::uint32_t dataId);
}  // namespace channel_scripts

}  // namespace solvane
