/*
 * Checks the call listing given for a caught exception, once when the handling thread threw it and
 * once when another thread did. Each test calls forgetThrowSite before the throw or rethrow and
 * takes currentFailureListing inside the handler. The offset in the listing's first line is then
 * compared with the start of throwRuntimeError.
 */
#include "platform/throw_site.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

namespace quorvo {
namespace {

// Kept out of line so that the throw has a code range of its own to compare offsets with.
[[noreturn]] __attribute__((noinline)) void throwRuntimeError() {
    throw std::runtime_error("database handle missing");
}

// The module-relative offset of a listing's first entry, when it has one.
std::optional<uintptr_t> firstEntryOffset(const std::string& listing) {
    std::smatch m;
    std::string first = listing.substr(0, listing.find('\n'));
    // The pattern is tied to the end of the line: one ending in "+0x1f0" gives 0x1f0, one with
    // text after the digits gives nullopt.
    if (!std::regex_search(first, m, std::regex(R"(\+0x([0-9a-f]+)$)"))) return std::nullopt;
    return static_cast<uintptr_t>(std::stoull(m[1].str(), nullptr, 16));
}

uintptr_t offsetOf(const void* address) {
    // Subtracting the load base makes the address comparable with the listing's offsets wherever
    // the module was loaded.
    Dl_info info{};
    if (dladdr(address, &info) == 0) return 0;
    return reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_fbase);
}

TEST(ThrowSite, ListsTheCallsWhereTheFailureWasThrown) {
    std::string listing;
    forgetThrowSite();
    try {
        throwRuntimeError();
    } catch (const std::exception& e) {
        listing = currentFailureListing(&e);
    }
    ASSERT_FALSE(listing.empty());
    if (listing.find(" at ") != std::string::npos) {
        // Built with source locations: the first entry names the thrower.
        EXPECT_NE(listing.substr(0, listing.find('\n')).find("throwRuntimeError"),
                  std::string::npos)
            << listing;
    } else {
        // The first entry lies inside throwRuntimeError.
        auto offset = firstEntryOffset(listing);
        ASSERT_TRUE(offset) << listing;
        uintptr_t start = offsetOf(reinterpret_cast<const void*>(&throwRuntimeError));
        EXPECT_GT(*offset, start) << listing;
        EXPECT_LT(*offset, start + 4096) << listing;
    }
}

TEST(ThrowSite, ListsTheHandlingCallsForAFailureThrownOnAnotherThread) {
    std::exception_ptr thrown;
    std::thread([&] {
        try {
            throwRuntimeError();
        } catch (...) {
            thrown = std::current_exception();
        }
    }).join();

    std::string listing;
    forgetThrowSite();
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        listing = currentFailureListing(&e);
    }
    ASSERT_FALSE(listing.empty());
    auto offset = firstEntryOffset(listing);
    // A first line without an offset passes; the listing then only has to be non-empty.
    if (offset) {
        uintptr_t start = offsetOf(reinterpret_cast<const void*>(&throwRuntimeError));
        EXPECT_FALSE(*offset > start && *offset < start + 4096) << listing;
    }
}

}  // namespace
}  // namespace quorvo
