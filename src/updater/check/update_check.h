// The update check: manifest decoding, endpoint loop, version decision,
// platform choice. The download is update_download.h's.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "base/http_message.h"
#include "base/json.h"
#include "base/resource.h"
#include "base/semver.h"
#include "updater/check/rfc3339.h"
#include "updater/net/http_client.h"
#include "updater/updater_settings.h"

namespace solvane {

struct ManifestPlatformEntry {
    Url url;
    std::string signature;
};

struct UpdateManifest {
    std::string version;  // without leading "v"s
    SemVer semver;
    std::optional<std::string> notes;
    std::optional<DateTime> pubDate;
    std::optional<std::map<std::string, ManifestPlatformEntry>> platforms;  // the table form
    std::optional<ManifestPlatformEntry> single;  // the single-platform form: top-level url and signature
    std::optional<std::uint32_t> rolloutShare;    // a staged release's share, in hundredths of a percent
};

// Decodes a manifest body; `text` is needed to catch members given twice.
Result<UpdateManifest> decodeManifest(std::string_view text, Json* document = nullptr);

// How long a check may take when the page gives no limit.
inline constexpr std::chrono::milliseconds kCheckTotalLimit{120'000};

struct CheckOptions {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::string> proxy;
    std::optional<std::string> target;
    bool allowDowngrades = false;
};

// What the check keeps for the download and the installation.
struct PendingUpdate final : Resource {
    std::string currentVersion;
    std::string version;
    std::optional<DateTime> date;
    std::optional<std::string> body;
    Json rawJson;
    Url downloadUrl;
    std::string signature;
    std::string target;
    std::vector<HttpHeader> headers;
    std::optional<std::string> proxy;
    WindowsInstallSettings install;
    std::string appName;
};

// Settings of this build for the check: the current version, the platform
// identity and (tests only) extra trust anchors. Built by name.
struct CheckContext {
    const UpdaterSettings* settings = nullptr;
    SemVer currentVersion;
    std::string appName;
    std::string kindName;  // the installer kind ("nsis", "deb"), empty for none
    std::string target;    // the manifest's name of this system (UpdateInstaller::target): "<target>-x86_64[-<kind>]"
    std::optional<std::string> caFile = {};
    // Where this executable is (the operating system's answer when unset).
    std::function<Result<std::filesystem::path>()> executablePath = {};
    std::chrono::seconds stallLimit = kStallLimit;  // (shorter in tests)
    long minBytesPerSecond = kMinBytesPerSecond;    // (lower in tests)
    // How long a check may take in all when the page gives no time limit
    // (the page's limit, where given, is the limit).
    std::chrono::milliseconds totalLimit = kCheckTotalLimit;
    // True once the page that asked has gone: the check ends at once with
    // `kCancelledText`. May be empty.
    std::function<bool()> cancelled = {};
    // This installation's bucket for staged releases (rollout.h), asked only
    // of a manifest that stages its release; empty: the one kept in the
    // local data folder.
    std::function<std::uint32_t()> rolloutBucket = {};
};

// No manifest is larger: a bigger answer is refused before it is read.
inline constexpr std::size_t kMaxManifestBytes = 16 * 1024 * 1024;

// Runs the check; nothing when there is no update.
Result<std::optional<PendingUpdate>> checkForUpdate(const CheckContext& context, const CheckOptions& options);

// The UpdateInfo reply (members in order).
Result<Json> updateInfo(ResourceId rid, const PendingUpdate& update);

// Parses the `headers` argument form: [[name, value], ...].
Result<std::vector<std::pair<std::string, std::string>>> headerPairs(const Json& value);

}  // namespace solvane
