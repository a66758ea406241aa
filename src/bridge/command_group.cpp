#include "bridge/command_group.h"

#include <memory>
#include <thread>

#include "base/task_runtime.h"
#include "bridge/page_scripts.h"
#include "bridge/permissions.h"

namespace solvane {
namespace {

void answer(const CommandGroup::Handler& handler, Invocation& invocation) {
    const CommandArgs args(invocation.request, invocation.command);
    auto result = handler(invocation, args);
    if (result)
        invocation.respond(std::move(*result).take());
    else
        invocation.respond.fail(result.takeError());
}

}  // namespace

CommandGroup& CommandGroup::on(std::string command, Handler handler) {
    commands_.insert_or_assign(std::move(command), Command{std::move(handler), Where::DispatchingThread});
    return *this;
}

CommandGroup& CommandGroup::onWorker(std::string command, Handler handler) {
    commands_.insert_or_assign(std::move(command), Command{std::move(handler), Where::Worker});
    return *this;
}

CommandGroup& CommandGroup::onOwnThread(std::string command, Handler handler) {
    commands_.insert_or_assign(std::move(command), Command{std::move(handler), Where::OwnThread});
    return *this;
}

CommandGroup& CommandGroup::initializer(Initializer init) {
    init_ = std::move(init);
    return *this;
}

std::vector<std::string> CommandGroup::commandNames() const {
    std::vector<std::string> names;
    for (const auto& [name, command] : commands_) names.push_back(name);
    return names;
}

bool CommandGroup::run(Invocation& invocation) const {
    auto it = commands_.find(invocation.command);
    if (it == commands_.end()) return false;
    const Command& command = it->second;
    if (command.where == Where::DispatchingThread) {
        answer(command.handler, invocation);
        return true;
    }
    TaskRuntime* runtime = invocation.runtime;
    auto task = [handler = command.handler, moved = std::make_shared<Invocation>(std::move(invocation))] {
        answer(handler, *moved);
    };
    if (command.where == Where::Worker)
        runtime->spawn(std::move(task));
    else
        std::thread(std::move(task)).detach();  // ends with its command (or with the process)
    return true;
}

bool isReservedGroupName(std::string_view name) {
    if (name == kCoreGroupKey || name == kChannelGroup) return true;
    for (const auto& record : permissionVocabulary())
        if (isCoreRecord(record) && record.group == name) return true;
    return false;
}

Result<void> CommandRegistry::add(CommandGroup group) {
    std::string name = group.name();
    if (!groups_.try_emplace(name, std::move(group)).second)
        return fail("command group `" + name + "` is registered twice");
    return {};
}

const CommandGroup* CommandRegistry::find(std::string_view name) const {
    auto it = groups_.find(name);
    return it == groups_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandRegistry::names() const {
    std::vector<std::string> out;
    for (const auto& [name, group] : groups_) out.push_back(name);
    return out;
}

}  // namespace solvane
