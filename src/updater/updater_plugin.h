// The "updater" command group. Its settings come only from the `updater`
// entry of the compiled-in `plugins` section, decoded at initialisation.
#pragma once

#include <memory>
#include <optional>

#include "shell/plugin.h"
#include "shell/semver.h"
#include "updater/updater_settings.h"

namespace solvane {

class UpdaterPlugin final : public Plugin {
public:
    std::string_view name() const override { return "updater"; }
    Result<void> initialize(Application& app) override;
    // Set by `initialize`; read-only afterwards, so any thread may read it.
    const UpdaterSettings& settings() const { return *settings_; }

    // check, download, download_and_install, install. The work runs on the
    // task runtime; the reply comes from there.
    bool handle(Invocation& invocation) override;

    // Extra trust anchors for HTTPS (tests with their own certificate
    // authority); set before the first command, read-only afterwards.
    void trustForTesting(std::string caFile) { caFile_ = std::move(caFile); }

private:
    void check(Invocation& inv);
    void download(Invocation& inv, bool install);

    std::optional<UpdaterSettings> settings_;
    std::optional<std::string> caFile_;
    SemVer currentVersion_;
    std::string appName_;
};

// Decodes a plug-in entry; a failure names it as "plugins.<name>".
Result<UpdaterSettings> decodeUpdaterEntry(const nlohmann::ordered_json& plugins);

}  // namespace solvane
