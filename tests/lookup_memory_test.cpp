/*
 * Checks a memory of name lookups that is told what changed and must then stop giving old answers.
 * A test reads the generation before a supposed store read, passes it back with the answer to fill
 * or fillAbsent, and asks findCurrent what was kept. A forget in between makes that earlier
 * generation too old, so the answer is turned away. Other tests push the memory past its bounds
 * and run readers beside a thread that fills and forgets.
 */
#include "lookup_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvo {
namespace {

using Known = std::optional<std::optional<std::string>>;
// Two levels of optional keep three results apart: an empty outer one means the memory has no
// answer, a filled outer one around an empty inner one means the name is known to have no URL, and
// both filled gives the URL.
const Known kUnknown = std::nullopt;
const Known kAbsent = std::optional<std::string>();
Known url(const char* text) { return std::optional<std::string>(text); }

TEST(LookupMemoryToldWhatChanged, ForgetDropsOnlyTheNamedEntries) {
    LookupMemory memory;
    const std::uint32_t at = memory.generation();
    memory.fill("a", "https://example.com/a", at, memory.generation());
    memory.fill("b", "https://example.com/b", at, memory.generation());
    memory.fillAbsent("c", at, memory.generation());
    memory.fillAbsent("d", at, memory.generation());

    memory.forget(std::vector<std::string>{"a", "c"});
    EXPECT_EQ(memory.findCurrent("a"), kUnknown);
    EXPECT_EQ(memory.findCurrent("b"), url("https://example.com/b"));
    EXPECT_EQ(memory.findCurrent("c"), kUnknown);
    EXPECT_EQ(memory.findCurrent("d"), kAbsent);

    memory.forgetAll();
    EXPECT_EQ(memory.findCurrent("b"), kUnknown);
    EXPECT_EQ(memory.findCurrent("d"), kUnknown);
}

// A lookup's answer read before a change, stored after the change was told: refused, whichever
// name the change named, found or absent, and whether it was told by name or as "everything".
TEST(LookupMemoryToldWhatChanged, AnswerReadBeforeAToldChangeIsNotKept) {
    struct Case {
        const char* name;
        bool everything;
        bool absent;
    };
    constexpr Case kCases[] = {
        {"forget by name, a URL", false, false},
        {"forget by name, absent", false, true},
        {"forget everything, a URL", true, false},
        {"forget everything, absent", true, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        LookupMemory memory;
        const std::uint32_t ticket = memory.generation();  // before the SELECT
        if (c.everything) {
            memory.forgetAll();
        } else {
            // The change names another entry than x, yet the fill of x below must still be
            // refused: the refusal goes by the age of the ticket, not by the name.
            memory.forget(std::vector<std::string>{"other"});
        }
        if (c.absent) {
            memory.fillAbsent("x", ticket, memory.generation());
        } else {
            memory.fill("x", "https://example.com/old", ticket, memory.generation());
        }
        EXPECT_EQ(memory.findCurrent("x"), kUnknown);

        // A lookup that began after the change is kept.
        const std::uint32_t later = memory.generation();
        memory.fill("x", "https://example.com/new", later, memory.generation());
        EXPECT_EQ(memory.findCurrent("x"), url("https://example.com/new"));
    }
}

// Filling past a bound keeps the memory within it, by count and by bytes, found and absent
// alike, and the name filled last is always kept.
TEST(LookupMemoryToldWhatChanged, FillingPastABoundKeepsWithinIt) {
    struct Case {
        const char* name;
        bool absent;
        std::size_t nameBytes;
        std::size_t urlBytes;
        std::size_t fills;
        std::size_t most;
    };
    // In the byte cases the last number is the byte bound divided by the size of one entry,
    // rounded down: name plus URL for found names, the name alone for absent ones.
    const Case kCases[] = {
        {"URLs by count", false, 8, 20, LookupMemory::kMaxEntries + 500, LookupMemory::kMaxEntries},
        {"URLs by bytes", false, 8, LookupMemory::kMaxUrlBytes, 5000,
         LookupMemory::kMaxBytes / (8 + LookupMemory::kMaxUrlBytes)},
        {"absent by count", true, 8, 0, LookupMemory::kMaxAbsent + 500, LookupMemory::kMaxAbsent},
        {"absent by bytes", true, LookupMemory::kMaxNameBytes, 0, 20000,
         LookupMemory::kMaxAbsentBytes / LookupMemory::kMaxNameBytes},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        LookupMemory memory;
        const std::uint32_t at = memory.generation();
        auto nameOf = [&](std::size_t i) {
            std::string name = std::to_string(i);
            // Padding gives the entries of a case equal size: with nameBytes 8, 42 becomes
            // "nnnnnn42". The number must not have more digits than nameBytes, or the unsigned
            // subtraction wraps.
            name.insert(0, c.nameBytes - name.size(), 'n');
            return name;
        };
        // The prefix is 20 characters long, so urlBytes 20 adds no padding and a smaller value
        // would wrap.
        const std::string target =
            c.absent ? "" : "https://example.com/" + std::string(c.urlBytes - 20, 'u');
        for (std::size_t i = 0; i < c.fills; ++i) {
            if (c.absent) {
                memory.fillAbsent(nameOf(i), at, at);
            } else {
                memory.fill(nameOf(i), target, at, at);
            }
        }
        std::size_t kept = 0;
        for (std::size_t i = 0; i < c.fills; ++i) {
            if (memory.findCurrent(nameOf(i)) != kUnknown) ++kept;
        }
        EXPECT_LE(kept, c.most);
        // Leaves room for one entry fewer than the bound, but fails for a memory that empties
        // itself when full.
        EXPECT_GE(kept, c.most - 1);
        EXPECT_EQ(memory.findCurrent(nameOf(c.fills - 1)), c.absent ? kAbsent : Known(target));
    }
}

// Lookups on several threads while another fills and forgets: every answer given is one that was
// filled for that name, and a name forgotten for good is never answered after its forget.
TEST(LookupMemoryToldWhatChangedConcurrency, LookupsBesideFillsAndForgetsGiveOnlyFilledAnswers) {
    LookupMemory memory;
    constexpr int kNames = 200;
    auto urlOf = [](int i) { return "https://example.com/" + std::to_string(i); };
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) {
                for (int i = 0; i < kNames; ++i) {
                    const Known known = memory.findCurrent("n" + std::to_string(i));
                    // Unknown is a fair answer, since the name may just have been forgotten.
                    // Absent is wrong because this test never calls fillAbsent, and checking for
                    // it first keeps **known from reading an empty optional.
                    if (known && (!*known || **known != urlOf(i))) ++wrong;
                }
            }
        });
    }
    for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < kNames; ++i) {
            const std::uint32_t at = memory.generation();
            memory.fill("n" + std::to_string(i), urlOf(i), at, memory.generation());
        }
        memory.forget(std::vector<std::string>{"n" + std::to_string(round % kNames)});
        if (round % 50 == 25) memory.forgetAll();
    }
    // The last round filled every name, forgot n199 and skipped forgetAll (199 % 50 is 49), so
    // after this line n7 must be unknown while n8 is still held.
    memory.forget(std::vector<std::string>{"n7"});
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(memory.findCurrent("n7"), kUnknown);
    EXPECT_EQ(memory.findCurrent("n8"), url("https://example.com/8"));
}

}  // namespace
}  // namespace quorvo
