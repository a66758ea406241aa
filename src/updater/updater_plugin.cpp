#include "updater/updater_plugin.h"

#include "shell/application.h"

namespace solvane {

Result<UpdaterSettings> decodeUpdaterEntry(const nlohmann::ordered_json& plugins) {
    static const nlohmann::ordered_json kNull;
    const auto it = plugins.is_object() ? plugins.find("updater") : plugins.end();
    auto settings = UpdaterSettings::decode(it == plugins.end() ? kNull : *it);
    if (!settings)
        return fail("Error deserializing 'plugins.updater' within the app configuration: " + settings.error());
    return settings;
}

Result<void> UpdaterPlugin::initialize(Application& app) {
    auto settings = decodeUpdaterEntry(app.config().plugins);
    if (!settings) return settings.takeError();
    settings_ = std::move(*settings);
    return {};
}

}  // namespace solvane
