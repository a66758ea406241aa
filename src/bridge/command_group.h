// The one shape of a command group: a table from command name to handler.
// A handler reads its arguments and returns the result or an error; the group
// sends the reply. Handlers registered with `onWorker` run on the task
// runtime (short work off the main thread); those registered with
// `onOwnThread` get a thread of their own (work that waits on the network for
// as long as a server makes it, which must never hold up the runtime's
// workers and the local content they serve); the others run on the
// dispatching thread.
//
// Plug-ins are command groups too: the application builder takes them, and
// their initialiser reads their entry of the configuration's `plugins`
// section during the build step.
//
// Threading: a group is built on the main thread at start-up and read-only
// once it is in the registry; `run` may then be called from any thread.
#pragma once

#include <concepts>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/semver.h"
#include "bridge/args.h"
#include "bridge/command.h"

namespace solvane {

// A command's successful result: a JSON value, an already serialised JSON
// text, or raw bytes.
class HandlerValue {
public:
    template <typename T>
    requires(std::constructible_from<Json, T> && !std::same_as<std::decay_t<T>, ByteBuffer> &&
             !std::same_as<std::decay_t<T>, JsonText>) HandlerValue(T&& value)
        : response_(InvocationReply::ok(Json(std::forward<T>(value)))) {}
    HandlerValue(JsonText text) : response_{InvocationReply::Kind::JsonValue, std::move(text.text), {}, {}} {}
    HandlerValue(ByteBuffer bytes) : response_(InvocationReply::okBytes(std::move(bytes))) {}

    InvocationReply take() && { return std::move(response_); }

private:
    InvocationReply response_;
};

using HandlerResult = Result<HandlerValue>;

// What a plug-in's initialiser reads: the configuration's `plugins` section
// and the product it belongs to.
struct PluginSetup {
    const Json& plugins;
    const SemVer& version;
    const std::string& productName;
};

// How many commands may run on threads of their own at once, in the whole
// process; one more fails at once with "too many commands are running: …".
inline constexpr std::size_t kMaxOwnThreadCommands = 32;

class CommandGroup {
public:
    using Handler = std::function<HandlerResult(Invocation&, const CommandArgs&)>;
    using Initializer = std::function<Result<void>(const PluginSetup&)>;

    explicit CommandGroup(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }
    // Adds a command answered on the dispatching thread.
    CommandGroup& on(std::string command, Handler handler);
    // Adds a command whose handler runs on the task runtime.
    CommandGroup& onWorker(std::string command, Handler handler);
    // Adds a command whose handler runs on a new thread of its own (at most
    // kMaxOwnThreadCommands at once; a thread that cannot be made fails the
    // command, never the process).
    CommandGroup& onOwnThread(std::string command, Handler handler);
    CommandGroup& initializer(Initializer init);

    Result<void> initialize(const PluginSetup& setup) const { return init_ ? init_(setup) : Result<void>(); }
    bool has(std::string_view command) const { return commands_.contains(command); }
    std::vector<std::string> commandNames() const;

    // Runs the invocation's command and replies; false (without a reply)
    // when the group has no such command.
    bool run(Invocation& invocation) const;

private:
    enum class Where { DispatchingThread, Worker, OwnThread };
    struct Command {
        Handler handler;
        Where where = Where::DispatchingThread;
    };

    std::string name_;
    std::map<std::string, Command, std::less<>> commands_;
    Initializer init_;
};

// Names no plug-in may take: "core", the built-in groups of the permission
// vocabulary and the channel fetch group.
bool isReservedGroupName(std::string_view name);

// Every command group of the running client, by name.
//
// Threading: filled on the main thread before the first page loads, then
// read-only; lookups need no lock.
class CommandRegistry {
public:
    // Fails when a group of that name is already there.
    Result<void> add(CommandGroup group);
    const CommandGroup* find(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    std::map<std::string, CommandGroup, std::less<>> groups_;
};

}  // namespace solvane
