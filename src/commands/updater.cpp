// The "updater" plug-in: check, download, download_and_install, install. Its
// settings come only from the `updater` entry of the compiled-in `plugins`
// section, decoded when the application is built; each command runs on a
// thread of its own, since it waits on the network (or writes a package) for
// as long as that takes.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/build_values.h"
#include "bridge/channel.h"
#include "bridge/resource_table.h"
#include "commands/groups.h"
#include "updater/check/update_check.h"
#include "updater/download/update_download.h"
#include "updater/install/installer.h"

namespace solvane {
namespace {

// Set by the initialiser during the build step, read-only afterwards, so the
// workers read it without a lock.
struct UpdaterState {
    explicit UpdaterState(std::shared_ptr<const UpdateInstaller> how) : installer(std::move(how)) {}
    std::optional<UpdaterSettings> settings;
    SemVer currentVersion;
    std::string appName;
    std::optional<std::string> caFile;
    std::shared_ptr<const UpdateInstaller> installer;  // how this system installs
    ProcessControl* control = nullptr;

    // The settings of one check or download for the page of `table` at
    // generation `page`: its transfers end once that page has gone.
    CheckContext checkContext(const ResourceTable& table, std::uint64_t page) const {
        return {.settings = &*settings,
                .currentVersion = currentVersion,
                .appName = appName,
                .kindName = installer->installerKind(),
                .target = installer->target(),
                .caFile = caFile,
                .stallLimit = std::chrono::seconds(buildValues().updateRateWindowSeconds),
                .minBytesPerSecond = buildValues().updateMinBytesPerSecond,
                .cancelled = [&table, page] { return table.generation() != page; }};
    }

    DownloadContext downloadContext(const ResourceTable& table, std::uint64_t page) const {
        return {.settings = &*settings,
                .caFile = caFile,
                .stallLimit = std::chrono::seconds(buildValues().updateRateWindowSeconds),
                .minBytesPerSecond = buildValues().updateMinBytesPerSecond,
                .maxPackageBytes = static_cast<std::uint64_t>(buildValues().updateMaxPackageBytes),
                .differentialBase = [how = installer] { return how->differentialBase(); },
                .cancelled = [&table, page] { return table.generation() != page; },
                .note =
                    [](const std::string& line) {
                        std::fprintf(stderr, "%s\n", line.c_str());
                        std::fflush(stderr);
                    }};
    }
};

// Installs a verified package and ends the process; returns only when the
// installation failed, with the application and its records as they were.
Result<void> installPackage(const UpdaterState& state, const PendingUpdate& update, PackageFile& package) {
    if (!state.control) return fail("installing updates is not supported in this build");
    ProcessControl& process = *state.control;
    const InstallHost host{.startupArguments = process.startupArguments(),
                           .handOver =
                               [&process] {
                                   process.cleanupBeforeExit();
                                   process.terminate(0);
                               },
                           .showWindows = [&process](bool shown) { process.showWindows(shown); }};
    return installUpdate(*state.installer, update, package, host);
}

// Stores a record for the page that asked, unless that page has gone while
// the command ran (its records went with it; this one would be kept for nobody).
Result<ResourceId> keepFor(ResourceTable& table, std::uint64_t page, std::shared_ptr<Resource> record) {
    if (auto rid = table.addFor(page, std::move(record))) return *rid;
    return fail("the page that asked for this has gone");
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Reads the optional `headers` argument ([[name, value], ...]).
Result<std::optional<HeaderList>> headersArg(const CommandArgs& args) {
    const auto value = TRY(args.optional<Json>("headers"));
    if (!value) return std::optional<HeaderList>();
    auto pairs = headerPairs(*value);
    if (!pairs) return args.invalid("headers", pairs.error());
    return std::optional(std::move(*pairs));
}

Result<std::optional<std::chrono::milliseconds>> timeoutArg(const CommandArgs& args) {
    const auto value = TRY(args.optional<std::uint64_t>("timeout"));
    if (!value) return std::optional<std::chrono::milliseconds>();
    return std::optional(
        std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*value, INT64_MAX))));
}

HandlerResult check(const UpdaterState& state, Invocation& inv, const CommandArgs& args) {
    CheckOptions options;
    if (auto headers = TRY(headersArg(args))) options.headers = std::move(*headers);
    options.timeout = TRY(timeoutArg(args));
    options.proxy = TRY(args.optional<std::string>("proxy"));
    options.target = TRY(args.optional<std::string>("target"));
    options.allowDowngrades = TRY(args.optional<bool>("allowDowngrades")).value_or(false);

    ResourceTable& table = inv.resources->webview(inv.request.webviewLabel);
    const std::uint64_t page = table.generation();
    auto update = TRY(checkForUpdate(state.checkContext(table, page), options));
    if (!update) return nullptr;
    auto pending = std::make_shared<PendingUpdate>(std::move(*update));
    const ResourceId rid = TRY(keepFor(table, page, pending));
    auto info = updateInfo(rid, *pending);
    if (!info) table.close(rid);
    return TRY(std::move(info));
}

HandlerResult download(const UpdaterState& state, Invocation& inv, const CommandArgs& args, bool install) {
    // The channel is there before any other argument is read: a command that
    // fails early still ends it, so a page waiting for its end is not left waiting.
    auto channelId = args.channel("onEvent");
    std::optional<Channel> channel;
    if (channelId) channel.emplace(*channelId, inv.webview, *inv.channelData);
    const auto rid = TRY(args.required<ResourceId>("rid"));
    TRY(channelId);
    if (install) TRY(state.installer->checkInstallable());
    DownloadOptions options;
    options.headers = TRY(headersArg(args));
    options.timeout = TRY(timeoutArg(args));

    ResourceTable& table = inv.resources->webview(inv.request.webviewLabel);
    const std::uint64_t page = table.generation();
    const PendingUpdate update = *TRY(table.get<PendingUpdate>(rid));  // a copy; the stored record stays as it is
    auto verified = downloadAndVerify(state.downloadContext(table, page), update, options,
                                      [&channel](const Json& event) { (void)channel->send(event); });
    channel.reset();  // ends with the download
    PackageFile file = TRY(std::move(verified));
    if (install) {
        TRY(installPackage(state, update, file));
        return nullptr;  // not reached: a successful installation ends the process
    }
    return TRY(keepFor(table, page, std::make_shared<DownloadedPackage>(std::move(file))));
}

}  // namespace

CommandGroup updaterGroup(UpdaterGroupOptions options) {
    auto state = std::make_shared<UpdaterState>(std::move(options.installer));
    state->caFile = std::move(options.caFile);
    state->control = options.control;
    CommandGroup group("updater");
    group
        .initializer([state](const PluginSetup& setup) -> Result<void> {
            state->settings = TRY(decodeUpdaterEntry(setup.plugins));
            state->currentVersion = setup.version;
            state->appName = setup.productName;
            return {};
        })
        .onOwnThread("check", [state](Invocation& inv, const CommandArgs& args) { return check(*state, inv, args); })
        .onOwnThread("download",
                     [state](Invocation& inv, const CommandArgs& args) { return download(*state, inv, args, false); })
        .onOwnThread("download_and_install",
                     [state](Invocation& inv, const CommandArgs& args) { return download(*state, inv, args, true); })
        .onOwnThread("install", [state](Invocation& inv, const CommandArgs& args) -> HandlerResult {
            const auto updateRid = TRY(args.required<ResourceId>("updateRid"));
            const auto bytesRid = TRY(args.required<ResourceId>("bytesRid"));
            ResourceTable& table = inv.resources->webview(inv.request.webviewLabel);
            const auto update = TRY(table.get<PendingUpdate>(updateRid));
            const auto package = TRY(table.get<DownloadedPackage>(bytesRid));
            TRY(installPackage(*state, *update, package->file));
            return nullptr;  // not reached: a successful installation ends the process
        });
    return group;
}

}  // namespace solvane
