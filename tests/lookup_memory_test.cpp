#include "lookup_memory.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvo {
namespace {

using Known = std::optional<std::optional<std::string>>;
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

}  // namespace
}  // namespace quorvo
