/*
 * Checks that takeBodyBuffer reuses the memory of large strings passed to giveBackBody, and that
 * small strings and those beyond a fixed number are not kept. The kept buffers outlast a single
 * test, so each test drains them with takeAll first.
 */
#include "platform/body_buffers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvo {
namespace {

// Takes every kept buffer, so that a test starts from none.
std::vector<std::string> takeAll() {
    std::vector<std::string> taken;
    // A capacity below kKeptBodyFrom shows that no kept buffer was left to hand out.
    for (std::string b = takeBodyBuffer(); b.capacity() >= kKeptBodyFrom; b = takeBodyBuffer())
        taken.push_back(std::move(b));
    return taken;
}

TEST(BodyBuffers, LargeBodiesLendTheirMemoryToTheNextTakeAndSmallOnesAreFreed) {
    takeAll();
    std::string small(kKeptBodyFrom / 2, 'x');
    giveBackBody(std::move(small));
    EXPECT_TRUE(small.empty());
    EXPECT_LT(takeBodyBuffer().capacity(), kKeptBodyFrom);

    std::string large(kKeptBodyFrom + 10, 'x');
    const char* memory = large.data();
    giveBackBody(std::move(large));
    EXPECT_TRUE(large.empty());
    std::string taken = takeBodyBuffer();
    EXPECT_TRUE(taken.empty());
    EXPECT_GE(taken.capacity(), kKeptBodyFrom + 10);
    // The same address proves that the memory itself was reused, not merely a buffer of equal
    // size.
    EXPECT_EQ(taken.data(), memory);
    EXPECT_LT(takeBodyBuffer().capacity(), kKeptBodyFrom);
}

TEST(BodyBuffers, KeepsAtMostTheBound) {
    takeAll();
    for (std::size_t i = 0; i < kMostKeptBodies + 3; ++i)
        giveBackBody(std::string(kKeptBodyFrom, 'x'));
    EXPECT_EQ(takeAll().size(), kMostKeptBodies);
}

}  // namespace
}  // namespace quorvo
