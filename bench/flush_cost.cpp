// The cost of one flush of the click counts: a store with N links (100,000 unless told), one
// click counted for each, then one flush timed (wall clock and this process's CPU). Prints one
// line "QRVFLUSH {json}" for bench/run.py.
//   quorvo_flush_cost DB_PATH [N]
// DB_PATH as the service reads it: a new SQLite file, or a PostgreSQL URL whose schema is empty.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "clicks.h"
#include "platform/crypto.h"
#include "store.h"

namespace {

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int fail(const std::string& what, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), text.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quorvo;
    if (argc < 2) {
        std::fprintf(stderr, "usage: quorvo_flush_cost DB_PATH [N]\n");
        return 2;
    }
    const std::size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100000;
    auto db = openDatabase(argv[1]);
    if (!db) return fail("open", db.error().text);
    if (auto ok = (*db)->createTable(); !ok) return fail("links", ok.error().text);
    if (auto ok = (*db)->createClicksTable(); !ok) return fail("link_clicks", ok.error().text);

    std::vector<Link> links;
    links.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        auto id = newUUIDv4();  // random ids, as the service draws them
        if (!id) return fail("id", id.error().text);
        links.push_back(Link{std::move(*id), "https://example.com/" + n, "f" + n, "bench"});
    }
    for (std::size_t done = 0; done < links.size();) {
        auto added =
            (*db)->insertLinks(std::span<const Link>(links).subspan(done), std::chrono::seconds(1));
        if (!added) return fail("seed", added.error().text);
        done += added->size();
    }

    ClickCounter counter;
    for (const Link& link : links) counter.count(link.ShortURL, false);
    const double cpuBefore = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    if (auto flushed = counter.flush(**db); !flushed) return fail("flush", flushed.error().text);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuBefore;
    // A second flush of the same names, now rows to update rather than insert.
    for (const Link& link : links) counter.count(link.ShortURL, false);
    const double cpuBefore2 = cpuSeconds();
    const auto start2 = std::chrono::steady_clock::now();
    if (auto flushed = counter.flush(**db); !flushed) return fail("flush", flushed.error().text);
    const double wall2 =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start2).count();
    const double cpu2 = cpuSeconds() - cpuBefore2;
    std::printf(
        "QRVFLUSH {\"links\": %zu, \"insert_wall_s\": %.4f, \"insert_cpu_s\": %.4f, "
        "\"update_wall_s\": %.4f, \"update_cpu_s\": %.4f}\n",
        count, wall, cpu, wall2, cpu2);
    return 0;
}
