/*
 * Looks up a command in its group's table and runs its handler on the thread chosen at
 * registration, then turns the handler's result into the invocation's reply. `run` either answers
 * in place or moves the invocation into shared storage that the other thread keeps alive. Commands
 * on their own threads first take a slot from a process-wide count, and the slot travels with the
 * thread's closure. The registry holds the groups by name and refuses a second one of the same
 * name.
 */
#include "bridge/command_group.h"

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "base/task_runtime.h"
#include "bridge/page_scripts.h"
#include "bridge/permission_vocabulary.h"
#include "bridge/permissions.h"

namespace solvane {
namespace {

// One of the commands that run on threads of their own, counted while it
// runs. The count is one atomic; a slot gives its place back when it goes.
class OwnThreadSlot {
public:
    static Result<OwnThreadSlot> take() {
        // Adding before testing lets concurrent callers each see a different count. With 32
        // running, `fetch_add` returns 32, so the add is undone and the command refused.
        if (running_.fetch_add(1) >= kMaxOwnThreadCommands) {
            running_.fetch_sub(1);
            return fail("too many commands are running: at most " + std::to_string(kMaxOwnThreadCommands) +
                        " at once; try again when one has finished");
        }
        return OwnThreadSlot();
    }
    // The source gives up its claim, so a slot that is moved several times is still given back
    // once.
    OwnThreadSlot(OwnThreadSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    OwnThreadSlot& operator=(OwnThreadSlot&&) = delete;
    ~OwnThreadSlot() {
        if (held_) running_.fetch_sub(1);
    }

private:
    OwnThreadSlot() = default;
    bool held_ = true;
    static inline std::atomic<std::size_t> running_{0};
};

// If the handler has already replied through `invocation.respond`, the settler ignores the reply
// sent here.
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
    // Registering a name again replaces both its handler and the place it runs, whichever of the
    // three methods added it.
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

// When the command runs on another thread, `invocation` has been moved from by the time this
// returns true, so the caller must not read it afterwards. On false it is untouched and still
// needs a reply.
bool CommandGroup::run(Invocation& invocation) const {
    auto it = commands_.find(invocation.command);
    if (it == commands_.end()) return false;
    const Command& command = it->second;
    if (command.where == Where::DispatchingThread) {
        answer(command.handler, invocation);
        return true;
    }
    TaskRuntime* runtime = invocation.runtime;
    // Shared so that this function keeps its own reference for the failure replies below after the
    // closure has taken one.
    auto moved = std::make_shared<Invocation>(std::move(invocation));
    if (command.where == Where::Worker) {
        runtime->spawn([handler = command.handler, moved] { answer(handler, *moved); });
        return true;
    }
    // A page may ask for any number of these: beyond the bound, or when the
    // system has no thread to give, the command fails at once.
    auto slot = OwnThreadSlot::take();
    if (!slot) {
        moved->respond.fail(slot.takeError());
        return true;
    }
    try {
        // The slot lives in the closure and is given back when the closure is destroyed: after the
        // handler has answered, or during unwinding if the thread cannot start.
        std::thread([handler = command.handler, moved, held = std::move(*slot)] {
            answer(handler, *moved);
        }).detach();  // ends with its command (or with the process)
    } catch (const std::system_error& e) {
        moved->respond.fail(fail(std::string("cannot start a thread for the command: ") + e.what()));
    }
    return true;
}

bool isReservedGroupName(std::string_view name) {
    if (name == kCoreGroupKey || name == kChannelGroup) return true;
    for (const auto& record : permissionVocabulary())
        if (isCoreRecord(record) && record.group == name) return true;
    return false;
}

// The name is copied first because the group is moved in the same call. On a duplicate the group
// registered earlier stays in place.
Result<void> CommandRegistry::add(CommandGroup group) {
    std::string name = group.name();
    if (!groups_.try_emplace(name, std::move(group)).second)
        return fail("command group `" + name + "` is registered twice");
    return {};
}

// Map nodes do not move, so the pointer stays valid while other groups are added, as long as the
// registry lives.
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
