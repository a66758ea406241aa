/*
 * Builds the windows and web views and joins them to the bridge. The constructor sets up the
 * bridge and its command groups, so they are in place before createWindows walks the
 * configuration. createWindow makes the native window first, then a web view whose scheme and
 * message callbacks lead back to the bridge or to a local content handler. Both are stored under
 * the same label, which the lookup methods use.
 */
#include "shell/shell.h"

#include "bridge/page_scripts.h"
#include "bridge/resources_group.h"

namespace solvane {

Shell::Shell(Application& app, platform::WindowSystem& windows, TaskRuntime& runtime)
    : app_(app), windows_(windows), runtime_(runtime) {
    // One bridge serves all windows, so the first configured window decides useHttpsScheme for it,
    // even if its create flag is off; with no windows it is false.
    const MainWindowSettings* first = app.config().windows.empty() ? nullptr : &app.config().windows.front();
    BridgeSettings settings{
        .urlForm = windows.osName() == "windows" ? SchemeUrlForm::LocalhostSubdomain : SchemeUrlForm::CustomScheme,
        .useHttpsScheme = first && first->useHttpsScheme,
        .schemeNames = {"ipc", std::string(kLocalContentScheme)},
    };
    bridge_ = std::make_unique<Bridge>(app, runtime, settings);
    bridge_->addGroup("resources", std::make_shared<ResourcesGroup>());
    addShellCommandGroups(*this, *bridge_);
}

Result<void> Shell::createWindows() {
    // Stops at the first failure; windows made before it stay in the maps.
    for (const auto& settings : app_.config().windows)
        if (settings.create)
            if (auto r = createWindow(settings); !r) return r;
    return {};
}

Result<void> Shell::createWindow(const MainWindowSettings& settings) {
    // The web view's data folder: the given one, or the user's local data
    // folder plus the identifier; without either, the engine's default.
    std::optional<std::filesystem::path> dataFolder;
    if (settings.dataDirectory) {
        dataFolder = *settings.dataDirectory;
    } else if (auto base = windows_.localDataFolder()) {
        // Failing to find the base folder is not an error: dataFolder just stays empty. With a
        // base of /data and the identifier demo, the result is /data/demo.
        dataFolder = *base / app_.config().identifier;
    }

    auto window = windows_.createWindow(settings, app_.context().defaultWindowIcon);
    if (!window) return window.takeError();
    // Stored before the web view exists, so window(label) still finds it if a later step fails.
    nativeWindows_[settings.label] = *window;

    if (!windows_.isWebViewRuntimeAvailable()) {
        windows_.showMissingRuntimeDialog();
        return fail("the web view runtime is not installed");
    }

    PageScriptSettings scriptSettings;
    scriptSettings.osName = windows_.osName();
    scriptSettings.useHttpsScheme = settings.useHttpsScheme;
    scriptSettings.freezePrototype = app_.config().security.freezePrototype;
    scriptSettings.pattern = app_.config().security.pattern;
    scriptSettings.windowLabel = settings.label;
    scriptSettings.webviewLabel = settings.label;

    platform::WebviewSetup setup;
    setup.settings = &settings;
    setup.dataFolder = dataFolder;
    // Has to come first: the scripts run in order, and this one defines window.ipc for those after
    // it.
    setup.initScripts.push_back(windows_.ipcScript());
    for (auto& s : initializationScripts(scriptSettings, app_.senderScript())) setup.initScripts.push_back(std::move(s));

    // The callbacks keep this plain pointer, so the Shell, which owns the bridge, must outlive
    // them.
    Bridge* bridge = bridge_.get();
    setup.schemes.emplace_back("ipc", [bridge](const std::shared_ptr<Webview>& webview, const HttpRequest& request,
                                               Responder respond) {
        bridge->handleSchemeRequest(webview, request, std::move(respond));
    });
    const AssetBundle* bundle = app_.context().assets;
    if (bundle) {
        // Each handler sits behind its own pointer, so the address captured below stays valid when
        // a later window adds another to contentHandlers_.
        contentHandlers_.push_back(std::make_unique<LocalContentHandler>(
            *bundle, windowOriginOf(settings.url.toString(), settings.useHttpsScheme), runtime_));
        const LocalContentHandler* handler = contentHandlers_.back().get();
        setup.schemes.emplace_back(std::string(kLocalContentScheme),
                                   [handler](const std::shared_ptr<Webview>&, const HttpRequest& request,
                                             Responder respond) { handler->handle(request, std::move(respond)); });
    }
    setup.onMessage = [bridge](const std::shared_ptr<Webview>& webview, std::string_view pageUrl,
                               std::string_view text) { bridge->handlePostMessage(webview, pageUrl, text); };

    auto webview = windows_.createWebview(*window, std::move(setup));
    if (!webview) return webview.takeError();
    nativeWebviews_[settings.label] = *webview;
    return {};
}

std::shared_ptr<platform::NativeWindow> Shell::window(const std::string& label) const {
    auto it = nativeWindows_.find(label);
    return it == nativeWindows_.end() ? nullptr : it->second;
}

std::shared_ptr<platform::NativeWebview> Shell::webview(const std::string& label) const {
    auto it = nativeWebviews_.find(label);
    return it == nativeWebviews_.end() ? nullptr : it->second;
}

std::vector<std::string> Shell::windowLabels() const {
    std::vector<std::string> labels;
    for (const auto& [label, w] : nativeWindows_) labels.push_back(label);
    return labels;
}

std::vector<std::shared_ptr<platform::NativeWebview>> Shell::webviews() const {
    std::vector<std::shared_ptr<platform::NativeWebview>> out;
    for (const auto& [label, w] : nativeWebviews_) out.push_back(w);
    return out;
}

const MainWindowSettings* Shell::settingsOf(const std::string& windowLabel) const {
    // Searches the configuration, not the open windows, so a window that was never created is
    // found too. The first match wins, and the pointer refers into the application's own settings.
    for (const auto& s : app_.config().windows)
        if (s.label == windowLabel) return &s;
    return nullptr;
}

}  // namespace solvane
