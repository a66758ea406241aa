/*
 * Supplies a plugin named "process" whose initialization does nothing but succeed, handed out as a
 * Plugin by the factory.
 */
#include "bridge/process_plugin.h"

namespace solvane {
namespace {

class ProcessPlugin final : public Plugin {
public:
    std::string_view name() const override { return "process"; }
    Result<void> initialize(Application&) override { return {}; }
};

}  // namespace

std::unique_ptr<Plugin> makeProcessPlugin() { return std::make_unique<ProcessPlugin>(); }

}  // namespace solvane
