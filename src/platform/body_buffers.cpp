#include "platform/body_buffers.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvo {

namespace {

struct Kept {
    std::mutex mutex;
    std::vector<std::string> buffers;   // each empty, with its capacity
    std::atomic<std::size_t> count{0};  // buffers.size(), read without the lock
};

Kept& kept() {
    static Kept* k = new Kept;  // never destroyed: bodies may be given back during exit
    return *k;
}

}  // namespace

std::string takeBodyBuffer() {
    Kept& k = kept();
    if (k.count.load(std::memory_order_relaxed) == 0) return {};
    std::lock_guard lock(k.mutex);
    if (k.buffers.empty()) return {};
    std::string buffer = std::move(k.buffers.back());
    k.buffers.pop_back();
    k.count.store(k.buffers.size(), std::memory_order_relaxed);
    return buffer;
}

void giveBackBody(std::string&& body) {
    std::string buffer = std::move(body);
    body.clear();
    if (buffer.capacity() < kKeptBodyFrom) return;
    buffer.clear();
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    if (k.buffers.size() >= kMostKeptBodies) return;  // freed once the lock is let go
    k.buffers.push_back(std::move(buffer));
    k.count.store(k.buffers.size(), std::memory_order_relaxed);
}

}  // namespace quorvo
