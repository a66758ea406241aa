/*
 * Builds native windows and web views from the configuration and ties them to the command bridge,
 * the event listeners and the bundled content. `create` comes first: it fills the command
 * registry, makes the one bridge all web views share, and hands the application a pointer to the
 * shell as its window directory. `createWindows` then makes each enabled window, and its web
 * view's requests and messages flow into that bridge. The callbacks installed on the way hold bare
 * pointers into the shell, so it has to outlive the windows and web views that may call them.
 */
#include "app/shell.h"

#include "bridge/page_scripts.h"

namespace solvane {
namespace {

// Unset stays unset: a default `Rgba` has alpha 0, so passing that on would ask for a fully
// transparent colour instead of none.
std::optional<platform::Color> color(const std::optional<Rgba>& rgba) {
    if (!rgba) return std::nullopt;
    return platform::Color{rgba->red, rgba->green, rgba->blue, rgba->alpha};
}

}  // namespace

// Depends on the settings alone. The two callbacks stay empty because they need the shell's event
// delivery; `createWindow` fills them in.
platform::WindowOptions windowOptions(const MainWindowSettings& s) {
    return platform::WindowOptions{
        .label = s.label,
        .title = s.title,
        .width = s.width,
        .height = s.height,
        .minWidth = s.minWidth,
        .minHeight = s.minHeight,
        .maxWidth = s.maxWidth,
        .maxHeight = s.maxHeight,
        .x = s.x,
        .y = s.y,
        .center = s.center,
        .resizable = s.resizable,
        .maximizable = s.maximizable,
        .minimizable = s.minimizable,
        .closable = s.closable,
        .decorations = s.decorations,
        .skipTaskbar = s.skipTaskbar,
        .alwaysOnTop = s.alwaysOnTop,
        .alwaysOnBottom = s.alwaysOnBottom,
        .focusable = s.focusable,
        .focus = s.focus,
        .maximized = s.maximized,
        .fullscreen = s.fullscreen,
        .visible = s.visible,
        .backgroundColor = color(s.backgroundColor),
        .onEvent = {},
        .onCloseRequested = {},
    };
}

// Covers what the settings alone decide; `createWindow` adds the data folder, scripts, schemes and
// callbacks, which need the shell or the application.
platform::WebviewOptions webviewOptions(const MainWindowSettings& s) {
    platform::WebviewOptions options;
    options.label = s.label;
    options.url = s.url.toString();
    options.userAgent = s.userAgent;
    options.incognito = s.incognito;
    options.javascriptDisabled = s.javascriptDisabled;
    options.devtools = s.devtools.value_or(false);
    options.zoomHotkeysEnabled = s.zoomHotkeysEnabled;
    options.fileDropsToApplication = s.dragDropEnabled;
    options.generalAutofill = s.generalAutofillEnabled;
    options.backgroundColor = color(s.backgroundColor);
    options.browserArguments = browserArguments(s);
    options.useHttpsScheme = s.useHttpsScheme;
    return options;
}

std::string browserArguments(const MainWindowSettings& s) {
    // Configured arguments replace the whole default string, the proxy switch included: when both
    // are set, `proxyUrl` adds nothing here.
    if (s.additionalBrowserArgs) return *s.additionalBrowserArgs;
    // Media never plays without a gesture here: no autoplay switch.
    std::string arguments = "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection";
    if (s.proxyUrl) {
        const Url& proxy = *s.proxyUrl;
        arguments += proxy.scheme() == "socks5" ? " --proxy-server=socks5://" : " --proxy-server=http://";
        arguments += proxy.host();
        if (proxy.port()) arguments += ":" + std::to_string(*proxy.port());
    }
    return arguments;
}

// The web view lookup runs when an event is delivered, not here, so it also finds web views made
// later. It captures `this`, which is one reason the shell must stay at one address.
Shell::Shell(Application& app, platform::WindowSystem& windows, TaskRuntime& runtime)
    : app_(app),
      windows_(windows),
      runtime_(runtime),
      shellEvents_(
          listeners_, [this](const std::string& label) -> std::shared_ptr<platform::Webview> { return webview(label); },
          [&windows](std::chrono::milliseconds delay, std::function<void()> task) {
              windows.queueOnMainThreadAfter(delay, std::move(task));
          }) {}

Result<std::unique_ptr<Shell>> Shell::create(Application& app, platform::WindowSystem& windows, TaskRuntime& runtime,
                                             std::vector<CommandGroup> extraGroups) {
    std::unique_ptr<Shell> shell(new Shell(app, windows, runtime));
    const AppConfig& config = app.config();
    const AppInfo info{app.context().productInfo.name, app.context().productInfo.version.toString(), config.identifier};
    // The built-in groups are given the shell and its listener registry, so the shell has to exist
    // before they are made.
    for (auto& group : builtinGroups(info, *shell, shell->listeners_)) TRY(app.commands().add(std::move(group)));
    for (auto& group : extraGroups) TRY(app.commands().add(std::move(group)));

    // Comes after both loops, so the bridge is made over a registry that already holds every
    // group. Publishing the shell is the last step: if a group fails to register, the application
    // is not left pointing at a destroyed shell.
    shell->bridge_ = makeBridge(app, windows.traits().urlForm, runtime);
    app.setWindows(shell.get());
    return shell;
}

std::unique_ptr<Bridge> makeBridge(Application& app, SchemeUrlForm urlForm, TaskRuntime& runtime) {
    // One bridge serves all windows, so a single https choice must do: the first configured
    // window's, even if its `create` flag is off. The emptiness test guards `front()`, and with no
    // windows the choice is false.
    const auto& windows = app.config().windows;
    const BridgeSettings settings{
        .urlForm = urlForm,
        .useHttpsScheme = !windows.empty() && windows.front().useHttpsScheme,
    };
    // Permissions go in as a bare pointer; the application's context keeps the ownership, so the
    // application must outlive the bridge.
    return std::make_unique<Bridge>(
        BridgeParts{app.invokeKey(), app.context().permissions.get(), app.commands(), app.resources(), runtime},
        settings);
}

Result<void> Shell::createWindows() {
    // The first failure ends the loop and is returned; windows made before it stay in the maps.
    // With no window enabled this succeeds and makes nothing.
    for (const auto& settings : app_.config().windows)
        if (settings.create) TRY(createWindow(settings));
    return {};
}

Result<void> Shell::createWindow(const MainWindowSettings& settings) {
    // The window and its web view share the label: their notifications go to
    // the listeners of both.
    platform::WindowOptions windowSettings = windowOptions(settings);
    ShellEventDelivery* shellEvents = &shellEvents_;
    windowSettings.onEvent = [shellEvents, label = settings.label](platform::ShellEvent event) {
        shellEvents->notify(label, label, std::move(event));
    };
    windowSettings.onCloseRequested = [shellEvents, label = settings.label](std::function<void()> close) {
        shellEvents->closeRequested(label, label, std::move(close));
    };
    auto window = TRY(windows_.createWindow(windowSettings, app_.context().defaultWindowIcon));
    // Stored before the web view is made, so the window can already be looked up by label in the
    // meantime. Labels must be unique, since a repeated one would replace the earlier entry.
    nativeWindows_[settings.label] = window;

    if (!windows_.isWebViewRuntimeAvailable()) {
        windows_.showMissingRuntimeDialog();
        return fail("the web view runtime is not installed");
    }

    platform::WebviewOptions options = webviewOptions(settings);
    // The web view's data folder: the given one, or the user's local data
    // folder plus the identifier; without either, the engine's default.
    if (settings.dataDirectory) {
        options.dataFolder = *settings.dataDirectory;
    } else if (auto base = windows_.localDataFolder()) {
        options.dataFolder = *base / app_.config().identifier;
    }

    PageScriptSettings scriptSettings{.platform = windows_.traits()};
    scriptSettings.useHttpsScheme = settings.useHttpsScheme;
    scriptSettings.freezePrototype = app_.config().security.freezePrototype;
    scriptSettings.pattern = app_.config().security.pattern;
    scriptSettings.windowLabel = settings.label;
    scriptSettings.webviewLabel = settings.label;
    options.initScripts.push_back(windows_.ipcScript());
    for (auto& s : initializationScripts(scriptSettings, app_.senderScript()))
        options.initScripts.push_back(std::move(s));

    // Requires that `create` has set `bridge_`. It is not replaced afterwards, so the handlers
    // below can keep the bare pointer.
    Bridge* bridge = bridge_.get();
    options.schemes.push_back(
        {std::string(platform::kBridgeScheme),
         [bridge](const std::shared_ptr<platform::Webview>& webview, HttpRequest request, HttpResponder respond) {
             bridge->handleSchemeRequest(webview, request, std::move(respond));
         },
         kMaxRequestHeaderBytes});
    if (const AssetBundle* bundle = app_.context().assets) {
        // Each handler is allocated on its own, so the pointer captured below stays valid when the
        // vector grows for the next window.
        contentHandlers_.push_back(std::make_unique<LocalContentHandler>(
            *bundle, windowOriginOf(settings.url.toString(), settings.useHttpsScheme), runtime_));
        const LocalContentHandler* handler = contentHandlers_.back().get();
        // Local content reads only the address: a body is never read, so a
        // Blob POST there is served like any other request.
        options.schemes.push_back({std::string(platform::kLocalContentScheme),
                                   [handler](const std::shared_ptr<platform::Webview>&, HttpRequest request,
                                             HttpResponder respond) { handler->handle(request, std::move(respond)); }});
    }
    options.onMessage = [bridge](const std::shared_ptr<platform::Webview>& webview, std::string_view pageUrl,
                                 std::string_view text) { bridge->handlePostMessage(webview, pageUrl, text); };
    // A new document registers its listeners again: the old ones go, so a
    // page that reloads in a loop does not grow the registry.
    // Data parked for the old page goes too: nobody will fetch it; and so do
    // the host objects it was handed (offered updates, downloaded packages).
    options.onPageGone = [listeners = &listeners_, bridge, records = &app_.webviewResources(settings.label),
                          label = settings.label] {
        // All three steps empty this label's records but keep the stores themselves, because the
        // same captured pointers are used again at the next page change.
        listeners->forgetWebview(label);
        bridge->channelData().dropWebview(label);
        records->clear();
    };
    // The hook is copied now, so one set later does not reach this web view.
    options.onPageLoaded = pageLoaded_;
    options.onEvent = windowSettings.onEvent;
    // (A web view rebuilt while the window was being closed ends as asked.)
    options.onUnrecoverable = [this](const std::string& why) {
        // This can run after `createWindow` has returned, when no `Result` is left to carry the
        // error, so it ends the process directly.
        if (!windows_.exitRequested()) fatal("Failed to setup app: " + why);
    };

    // The entry appears only on success: until then, and after a failure, `webview` returns null
    // for this label although `window` finds the window.
    nativeWebviews_[settings.label] = TRY(windows_.createWebview(window, std::move(options)));
    return {};
}

std::shared_ptr<platform::NativeWindow> Shell::window(const std::string& label) const {
    // `find` leaves the map unchanged for an unknown label and gives null, which callers have to
    // check.
    auto it = nativeWindows_.find(label);
    return it == nativeWindows_.end() ? nullptr : it->second;
}

std::shared_ptr<platform::NativeWebview> Shell::webview(const std::string& label) const {
    auto it = nativeWebviews_.find(label);
    return it == nativeWebviews_.end() ? nullptr : it->second;
}

std::vector<std::string> Shell::windowLabels() const {
    // Labels come in sorted order, not creation order. Entries are not removed once added, so a
    // label may belong to a window that has since closed.
    std::vector<std::string> labels;
    for (const auto& [label, w] : nativeWindows_) labels.push_back(label);
    return labels;
}

std::vector<std::shared_ptr<platform::NativeWebview>> Shell::webviews() const {
    // The copied shared pointers keep the web views alive for as long as the caller holds the
    // list.
    std::vector<std::shared_ptr<platform::NativeWebview>> out;
    for (const auto& [label, w] : nativeWebviews_) out.push_back(w);
    return out;
}

}  // namespace solvane
