// Host objects handed to pages, named by random unsigned 32-bit ids. There is
// one table per web view, one per window and one for the application.
//
// Thread safety: every member may be called from any thread. `mutex_` guards
// `items_` and is held only for one insertion, lookup or removal; objects are
// released outside it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/resource.h"
#include "base/result.h"

namespace solvane {

std::string invalidResourceId(ResourceId rid);  // "The resource id <rid> is invalid."

class ResourceTable {
public:
    ResourceTable() = default;
    ResourceTable(const ResourceTable&) = delete;
    ResourceTable& operator=(const ResourceTable&) = delete;

    // Stores `object` under a fresh id drawn from the OS random source.
    ResourceId add(std::shared_ptr<Resource> object);

    // The table's generation: `clear` starts a new one (a web view's table is
    // cleared when its page goes). A command that works for a while reads it
    // first and stores with `addFor`, so that an object made for a page that
    // has gone meanwhile is not kept for nobody: nothing is stored then.
    std::uint64_t generation() const;
    std::optional<ResourceId> addFor(std::uint64_t generation, std::shared_ptr<Resource> object);

    // The object under `rid` if it is a T; otherwise the invalid-id text.
    template <typename T>
    Result<std::shared_ptr<T>> get(ResourceId rid) const {
        auto found = std::dynamic_pointer_cast<T>(find(rid));
        if (!found) return fail(invalidResourceId(rid));
        return found;
    }

    // Removes and releases the object; false when the id is absent.
    bool close(ResourceId rid);
    // Removes and releases every object and starts a new generation.
    void clear();
    std::size_t size() const;

private:
    std::shared_ptr<Resource> find(ResourceId rid) const;
    ResourceId insert(std::shared_ptr<Resource> object);  // with mutex_ held

    mutable std::mutex mutex_;  // guards items_ and generation_
    std::unordered_map<ResourceId, std::shared_ptr<Resource>> items_;
    std::uint64_t generation_ = 0;
};

// The tables of one application: its own, one per window and one per web view.
//
// Thread safety: every member may be called from any thread. `mutex_` guards
// the two label maps (not the tables' contents, which carry their own locks);
// a table, once made, lives as long as this object.
class ResourceTables {
public:
    ResourceTable& app() { return app_; }
    // Made on first use for a label.
    ResourceTable& window(const std::string& label);
    ResourceTable& webview(const std::string& label);

    // Empties the application's table, then every window's, then every web
    // view's.
    void clear();

private:
    ResourceTable app_;
    std::mutex mutex_;  // guards windows_ and webviews_
    std::map<std::string, std::unique_ptr<ResourceTable>> windows_;
    std::map<std::string, std::unique_ptr<ResourceTable>> webviews_;
};

}  // namespace solvane
