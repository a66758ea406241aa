// The "updater" command group. Its settings come only from the `updater`
// entry of the compiled-in `plugins` section, decoded at initialisation.
#pragma once

#include <memory>
#include <optional>

#include "shell/plugin.h"
#include "updater/updater_settings.h"

namespace solvane {

class UpdaterPlugin final : public Plugin {
public:
    std::string_view name() const override { return "updater"; }
    Result<void> initialize(Application& app) override;
    // Set by `initialize`; read-only afterwards, so any thread may read it.
    const UpdaterSettings& settings() const { return *settings_; }

private:
    std::optional<UpdaterSettings> settings_;
};

// Decodes a plug-in entry; a failure names it as "plugins.<name>".
Result<UpdaterSettings> decodeUpdaterEntry(const nlohmann::ordered_json& plugins);

}  // namespace solvane
