/*
 * Turns the page's update commands into work on the task runtime and answers them from there. At
 * start-up the configuration entry is decoded once, and later commands read the stored result. A
 * command's arguments are decoded before a task is started, so a bad argument is answered at once.
 * A check that finds an update puts its record in the page's resource table and replies with the
 * id; a download takes that id back, finds the record and leaves the verified package in the same
 * table under an id of its own.
 */
#include "updater/updater_plugin.h"

#include "bridge/args.h"
#include "bridge/channel.h"
#include "shell/application.h"
#include "shell/task_runtime.h"
#include "updater/update_check.h"

namespace solvane {

Result<UpdaterSettings> decodeUpdaterEntry(const nlohmann::ordered_json& plugins) {
    static const nlohmann::ordered_json kNull;
    // A section that is not an object and one without the entry both leave the iterator at
    // `end()`, so the single test below covers both.
    const auto it = plugins.is_object() ? plugins.find("updater") : plugins.end();
    auto settings = UpdaterSettings::decode(it == plugins.end() ? kNull : *it);
    if (!settings)
        return fail("Error deserializing 'plugins.updater' within the app configuration: " + settings.error());
    return settings;
}

// Must succeed before a command is handled: `check` and `download` dereference `settings_` without
// testing it. On a decoding failure no member is changed.
Result<void> UpdaterPlugin::initialize(Application& app) {
    auto settings = decodeUpdaterEntry(app.config().plugins);
    if (!settings) return settings.takeError();
    settings_ = std::move(*settings);
    currentVersion_ = app.context().productInfo.version;
    appName_ = app.config().productName;
    return {};
}

namespace {

// Reads the optional `headers` argument ([[name, value], ...]).
Result<std::optional<std::vector<std::pair<std::string, std::string>>>> headersArg(const CommandArgs& args) {
    auto value = args.optional<Json>("headers");
    if (!value) return value.takeError();
    // Three outcomes: an error for a bad argument, an empty optional for an absent one, else the
    // pairs.
    if (!*value) return std::optional<std::vector<std::pair<std::string, std::string>>>();
    auto pairs = headerPairs(**value);
    if (!pairs) return args.invalid("headers", pairs.error());
    return std::optional(std::move(*pairs));
}

Result<std::optional<std::chrono::milliseconds>> timeoutArg(const CommandArgs& args) {
    auto value = args.optional<std::uint64_t>("timeout");
    if (!value) return value.takeError();
    if (!*value) return std::optional<std::chrono::milliseconds>();
    // Capped before the cast because a larger value would turn negative: 18446744073709551615
    // would become -1 ms, and is held at 9223372036854775807 instead. Zero stays a timeout of 0 ms
    // and does not count as absent.
    return std::optional(std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(**value, INT64_MAX))));
}

}  // namespace

// True means that the command belongs to this group, not that it worked: failures go to the page
// through `inv.respond`.
bool UpdaterPlugin::handle(Invocation& inv) {
    if (inv.command == "check") check(inv);
    else if (inv.command == "download") download(inv, false);
    else if (inv.command == "download_and_install") download(inv, true);
    else if (inv.command == "install") inv.respond.fail(fail("installing updates is not supported on this platform"));
    else return false;
    return true;
}

void UpdaterPlugin::check(Invocation& inv) {
    const CommandArgs args(inv.request, inv.command);
    CheckOptions options;
    auto headers = headersArg(args);
    if (!headers) return inv.respond.fail(headers.takeError());
    if (*headers) options.headers = std::move(**headers);
    auto timeout = timeoutArg(args);
    if (!timeout) return inv.respond.fail(timeout.takeError());
    options.timeout = *timeout;
    auto proxy = args.optional<std::string>("proxy");
    if (!proxy) return inv.respond.fail(proxy.takeError());
    options.proxy = *proxy;
    auto target = args.optional<std::string>("target");
    if (!target) return inv.respond.fail(target.takeError());
    options.target = *target;
    auto downgrades = args.optional<bool>("allowDowngrades");
    if (!downgrades) return inv.respond.fail(downgrades.takeError());
    options.allowDowngrades = downgrades->value_or(false);

    ResourceTable* table = &inv.app->webviewResources(inv.request.webviewLabel);
    // The context points at `settings_` itself, so the plug-in must outlive the task and the
    // settings must not be replaced while it runs.
    CheckContext context{&*settings_, currentVersion_, appName_, installerKindName(installerKindMarker()), caFile_};
    // Captured by value, the responder included, since the task may run after `handle` has
    // returned and `inv` is gone. Only the table is a plain pointer, which must stay valid until
    // the task ends.
    inv.runtime->spawn([context, options, table, respond = inv.respond] {
        auto result = checkForUpdate(context, options);
        if (!result) return respond.fail(result.takeError());
        // No update is a success with a null reply, not an error.
        if (!*result) return respond.ok(nullptr);
        auto pending = std::make_shared<PendingUpdate>(std::move(**result));
        // Stored before the reply is built because the reply carries the id. If building it fails,
        // the record is closed again, or it would stay in the table under an id the page never
        // learnt.
        const ResourceId rid = table->add(pending);
        auto info = updateInfo(rid, *pending);
        if (!info) {
            table->close(rid);
            return respond.fail(info.takeError());
        }
        respond.ok(*info);
    });
}

void UpdaterPlugin::download(Invocation& inv, bool install) {
    const CommandArgs args(inv.request, inv.command);
    auto rid = args.required<ResourceId>("rid");
    if (!rid) return inv.respond.fail(rid.takeError());
    auto channelId = args.channel("onEvent");
    if (!channelId) return inv.respond.fail(channelId.takeError());
    DownloadOptions options;
    auto headers = headersArg(args);
    if (!headers) return inv.respond.fail(headers.takeError());
    options.headers = std::move(*headers);
    auto timeout = timeoutArg(args);
    if (!timeout) return inv.respond.fail(timeout.takeError());
    options.timeout = *timeout;

    ResourceTable* table = &inv.app->webviewResources(inv.request.webviewLabel);
    // Looked up before the task starts, so an unknown id fails without a transfer.
    auto pending = table->get<PendingUpdate>(*rid);
    if (!pending) return inv.respond.fail(pending.takeError());
    auto update = std::make_shared<const PendingUpdate>(**pending);  // a copy; the stored record stays as it is
    auto channel = std::make_shared<Channel>(*channelId, inv.webview, *inv.channelData);
    CheckContext context{&*settings_, currentVersion_, appName_, installerKindName(installerKindMarker()), caFile_};
    // `mutable` because the task resets its captured channel and moves the downloaded bytes out.
    inv.runtime->spawn([context, options, table, update, channel, install, respond = inv.respond]() mutable {
        auto bytes = downloadAndVerify(context, *update, options,
                                       [&channel](const Json& event) { (void)channel->send(event); });
        channel.reset();  // the channel ends with the download
        if (!bytes) return respond.fail(bytes.takeError());
        if (install) return respond.fail(fail("installing updates is not supported on this platform"));
        auto package = std::make_shared<DownloadedPackage>();
        package->bytes = std::move(*bytes);
        respond.ok(table->add(package));
    });
}

}  // namespace solvane
