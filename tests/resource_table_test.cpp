// Resource tables: random ids, typed lookup, release.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "bridge/resource_table.h"

using namespace solvane;

namespace {
// Two empty kinds that differ in nothing but their type, so a lookup can tell them apart only by
// type.
struct Apple final : Resource {};
struct Pear final : Resource {};
}  // namespace

// A lookup with the wrong type gives the same error as an id that does not exist, and leaves the
// entry in place: the close after it still succeeds. Closing a second time returns false.
TEST(ResourceTable, TypedLookupAndRelease) {
    ResourceTable table;
    const ResourceId apple = table.add(std::make_shared<Apple>());
    ASSERT_TRUE(table.get<Apple>(apple).ok());
    auto wrongKind = table.get<Pear>(apple);
    ASSERT_FALSE(wrongKind.ok());
    EXPECT_EQ(wrongKind.error(), "The resource id " + std::to_string(apple) + " is invalid.");
    EXPECT_TRUE(table.close(apple));
    EXPECT_FALSE(table.close(apple));
    EXPECT_FALSE(table.get<Apple>(apple).ok());
}

TEST(ResourceTable, IdsAreDistinctUnderConcurrentInsertion) {
    ResourceTable table;
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread appends to its own inner vector, so the
    // table is the only object they change together.
    std::vector<std::vector<ResourceId>> ids(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i)
                ids[static_cast<std::size_t>(t)].push_back(table.add(std::make_shared<Apple>()));
        });
    for (auto& th : threads) th.join();
    std::set<ResourceId> all;
    for (auto& v : ids) all.insert(v.begin(), v.end());
    // A set drops duplicates: 4 threads with 500 ids each give 2000 entries only if no id was
    // handed out twice.
    EXPECT_EQ(all.size(), 2000u);
    EXPECT_EQ(table.size(), 2000u);
    table.clear();
    EXPECT_EQ(table.size(), 0u);
}

TEST(ResourceTable, AnObjectMadeForAPageThatHasGoneIsNotKept) {
    ResourceTable table;
    const std::uint64_t page = table.generation();
    auto kept = table.addFor(page, std::make_shared<Apple>());
    ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(table.get<Apple>(*kept).ok());

    // Taken before the clear, as a command would when it starts; the clear changes the generation,
    // so this number is outdated by the time the object is added.
    const std::uint64_t reloading = table.generation();
    table.clear();  // the page went while a command ran
    auto late = std::make_shared<Apple>();
    EXPECT_FALSE(table.addFor(reloading, late).has_value());
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(late.use_count(), 1);                                   // released, not held by the table
    EXPECT_TRUE(table.addFor(table.generation(), late).has_value());  // the new page's own
}
