/*
 * Keeps shared objects under random ids and hands out tables of them by label. Lookups return
 * shared ownership, so an object found stays alive even if its id is closed meanwhile. Clearing a
 * table also advances its generation, by which a late insertion is recognized and turned away.
 */
#include "bridge/resource_table.h"

#include <array>
#include <cstring>

#include "platform/os.h"

namespace solvane {

std::string invalidResourceId(ResourceId rid) {
    return "The resource id " + std::to_string(rid) + " is invalid.";
}

ResourceId ResourceTable::add(std::shared_ptr<Resource> object) {
    std::lock_guard lock(mutex_);
    return insert(std::move(object));
}

std::optional<ResourceId> ResourceTable::addFor(std::uint64_t generation, std::shared_ptr<Resource> object) {
    {
        std::lock_guard lock(mutex_);
        // Comparing and inserting under one lock keeps a clear() from slipping in between.
        if (generation == generation_) return insert(std::move(object));
    }
    return std::nullopt;  // `object` goes here, outside the lock
}

std::uint64_t ResourceTable::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

ResourceId ResourceTable::insert(std::shared_ptr<Resource> object) {
    while (true) {
        std::array<std::uint8_t, 4> bytes{};
        platform::os().randomBytes(bytes);
        ResourceId rid;
        std::memcpy(&rid, bytes.data(), sizeof rid);
        // A taken id leaves the table unchanged and another is drawn. `object` is copied, not
        // moved, so it survives such a retry.
        if (items_.try_emplace(rid, object).second) return rid;
    }
}

std::shared_ptr<Resource> ResourceTable::find(ResourceId rid) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(rid);
    return it == items_.end() ? nullptr : it->second;
}

bool ResourceTable::close(ResourceId rid) {
    // Declared outside the block so that it outlives the lock; a destructor that calls back into
    // this table would otherwise deadlock.
    std::shared_ptr<Resource> released;
    {
        std::lock_guard lock(mutex_);
        auto it = items_.find(rid);
        if (it == items_.end()) return false;
        released = std::move(it->second);
        items_.erase(it);
    }
    return true;  // `released` goes here, outside the lock
}

void ResourceTable::clear() {
    std::unordered_map<ResourceId, std::shared_ptr<Resource>> released;
    {
        std::lock_guard lock(mutex_);
        // The swap empties the table in one step, and the objects are destroyed after the lock is
        // released.
        released.swap(items_);
        ++generation_;
    }
}

std::size_t ResourceTable::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

namespace {
ResourceTable& tableFor(std::map<std::string, std::unique_ptr<ResourceTable>>& tables, const std::string& label) {
    // A new label gets a null slot, filled on the next line; later calls return the same table.
    auto& slot = tables[label];
    if (!slot) slot = std::make_unique<ResourceTable>();
    return *slot;
}
}  // namespace

ResourceTable& ResourceTables::window(const std::string& label) {
    std::lock_guard lock(mutex_);
    return tableFor(windows_, label);
}

ResourceTable& ResourceTables::webview(const std::string& label) {
    std::lock_guard lock(mutex_);
    return tableFor(webviews_, label);
}

void ResourceTables::clear() {
    // Tables are emptied but kept, so references to them stay valid. The label lock is held during
    // the loops, so a destructor run there must not call window() or webview().
    app_.clear();
    std::lock_guard lock(mutex_);
    for (auto& [label, table] : windows_) table->clear();
    for (auto& [label, table] : webviews_) table->clear();
}

}  // namespace solvane
