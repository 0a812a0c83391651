/*
 * Checks NameTable, a table from text names to values, first by small fixed cases and then by a
 * long random run. The fixed cases cover the results of insert, find, erase, clear and eraseAny,
 * including the empty name and names that are absent. The last test applies the same changes to a
 * std::map and compares answers and sizes at each step, so a wrong answer shows up close to the
 * change that caused it.
 */
#include "name_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace quorvo {
namespace {

TEST(NameTable, FindsWhatWasInsertedAndKeepsTheFirstValue) {
    NameTable<std::string> table;
    // find gives a pointer to the stored value, or null when the name is absent, also in a table
    // that has never held anything.
    EXPECT_EQ(table.find("a"), nullptr);
    EXPECT_TRUE(table.insert("a", "https://example.com/a"));
    EXPECT_FALSE(table.insert("a", "https://example.com/other"));
    const std::string longName(300, 'n');  // past any small-text storage
    EXPECT_TRUE(table.insert(longName, "https://example.com/long"));
    EXPECT_TRUE(table.insert("", "https://example.com/empty"));

    ASSERT_NE(table.find("a"), nullptr);
    EXPECT_EQ(*table.find("a"), "https://example.com/a");
    EXPECT_EQ(*table.find(longName), "https://example.com/long");
    EXPECT_EQ(*table.find(""), "https://example.com/empty");
    EXPECT_EQ(table.find("b"), nullptr);
    // Three of the four inserts took effect; the refused second "a" must not be counted.
    EXPECT_EQ(table.size(), 3u);
}

TEST(NameTable, EraseGivesTheEntryAndLeavesTheOthersFound) {
    NameTable<std::string> table;
    for (int i = 0; i < 100; ++i) table.insert("n" + std::to_string(i), "u" + std::to_string(i));

    // erase hands the removed name and value back in an optional, which is empty when there was
    // nothing to remove, as the second call shows.
    auto taken = table.erase("n42");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->name, "n42");
    EXPECT_EQ(taken->value, "u42");
    EXPECT_FALSE(table.erase("n42"));
    EXPECT_FALSE(table.contains("n42"));
    for (int i = 0; i < 100; ++i) {
        if (i == 42) continue;
        SCOPED_TRACE(i);
        ASSERT_NE(table.find("n" + std::to_string(i)), nullptr);
        EXPECT_EQ(*table.find("n" + std::to_string(i)), "u" + std::to_string(i));
    }

    table.clear();
    EXPECT_TRUE(table.empty());
    EXPECT_FALSE(table.contains("n1"));
    EXPECT_TRUE(table.insert("n1", "again"));
    EXPECT_EQ(*table.find("n1"), "again");
}

TEST(NameTable, EraseAnyTakesEveryEntryOnce) {
    NameTable<int> table;
    for (int i = 0; i < 50; ++i) table.insert("n" + std::to_string(i), i);
    std::map<std::string, int> taken;
    while (!table.empty()) {
        auto entry = table.eraseAny();
        // emplace reports false for a name already taken, so an entry handed out twice fails here
        // even if the final count were right.
        EXPECT_TRUE(taken.emplace(entry.name, entry.value).second) << entry.name;
    }
    ASSERT_EQ(taken.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(taken.at("n" + std::to_string(i)), i);
}

// Inserts and removals in a random order, through many growths, each answer checked against
// std::map: removals that move slots back must leave every remaining name reachable.
TEST(NameTable, AgreesWithAMapThroughRandomChanges) {
    NameTable<int> table;
    std::map<std::string, int> model;
    // The fixed seed makes each run repeat the same sequence, so a failure can be reproduced.
    std::mt19937 random(7);
    for (int step = 0; step < 20000; ++step) {
        // With 3000 possible names over 20000 steps, names come back often, which exercises
        // duplicate inserts as well as erases that hit and that miss.
        const std::string name = "s" + std::to_string(random() % 3000);
        switch (random() % 4) {
            case 0:
            case 1:
                // std::map::emplace also keeps the first value for a known name, so both the
                // result and the stored value stay comparable.
                EXPECT_EQ(table.insert(name, step), model.emplace(name, step).second);
                break;
            case 2: {
                auto taken = table.erase(name);
                auto it = model.find(name);
                ASSERT_EQ(taken.has_value(), it != model.end()) << name;
                if (taken) {
                    EXPECT_EQ(taken->value, it->second);
                    model.erase(it);
                }
                break;
            }
            default:
                if (!table.empty()) {
                    auto entry = table.eraseAny();
                    // The table chooses which entry to give up, so the model follows it; a count
                    // of 0 would mean a name the model does not hold.
                    ASSERT_EQ(model.erase(entry.name), 1u) << entry.name;
                }
        }
        ASSERT_EQ(table.size(), model.size());
    }
    for (const auto& [name, value] : model) {
        SCOPED_TRACE(name);
        ASSERT_NE(table.find(name), nullptr);
        EXPECT_EQ(*table.find(name), value);
    }
}

}  // namespace
}  // namespace quorvo
