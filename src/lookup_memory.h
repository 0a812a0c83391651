#pragma once
// The lookup memory: what recent lookups by short name found, a URL or no row, kept so that a
// store can answer the next lookup of the same name without a statement. A store keeps it current
// in one of two ways: by a counter that moves with every commit to the database, read before each
// answer (the SQLite store: find, beginWrite, insertCommitting, endWrite), or by being told which
// names changed (the PostgreSQL store, told by notifications: findCurrent, forget, forgetAll).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "name_table.h"

namespace quorvo {

// Safe for concurrent use from any thread. Every entry, found or absent, belongs to one
// generation: the counter's value at which it was read (by a counter), or the number of forgets
// so far (told what changed). An entry is filled only from a SELECT that ran between two readings
// of the generation that both gave the generation the memory holds when the entry is stored.
//
// Why an answer is current, kept by a counter: every entry was filled from a SELECT that ran
// between two reads of the counter that both gave the generation the memory holds, and an entry
// is given only when a fresh read gives that generation again. Every commit in a rollback-journal
// mode moves the counter, so no commit came between the SELECT and the answer. The one exception
// is the process's own insert, which only adds a name that no entry holds: just before it commits,
// holding SQLite's write lock (so that nobody else can commit), the writer reads the counter; if
// that is still the memory's generation, the counter one further is its own commit, the found
// entries stay current through it and after it, and the memory takes that generation once the
// insert has committed; the absent names it forgets then, since the insert may have added one of
// them. Every other change the process makes (a rename, a delete) empties the memory when it is
// done, unless the counter shows that nothing was committed at all.
//
// Why an answer is current, told what changed: each forget moves the generation on. A change
// whose commit the SELECT did not see is told (forget) after that commit, so after the SELECT
// began, and so after the first reading of the generation: the entry is then either refused (the
// generation moved before it was stored) or stored and removed by that forget. A change the
// SELECT saw needs nothing. What is told late is answered late: the memory is as current as what
// tells it.
class LookupMemory {
public:
    static constexpr std::size_t kMaxEntries = 65536;
    static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;
    static constexpr std::size_t kMaxUrlBytes = 4096;  // longer URLs are looked up every time
    static constexpr std::size_t kMaxAbsent = 65536;
    static constexpr std::size_t kMaxAbsentBytes = 4 * 1024 * 1024;
    static constexpr std::size_t kMaxNameBytes = 256;  // longer absent names are not kept

    // Kept by a counter ------------------------------------------------------------------------

    // What the memory knows of `name`, with `read` giving the counter now: its URL, or an empty
    // optional when the name is known to be absent; std::nullopt when it does not know or the
    // counter cannot be read. A counter that moved empties the memory and starts the new
    // generation, unless a write of this process is under way, whose end settles the generation.
    // A counter that does not match is read again holding the memory alone before anything is
    // emptied: the first read may be stale (the thread held up while a commit of this process
    // moved the counter on and settled the generation), and a stale counter must neither empty
    // the memory nor start a generation from the past.
    template <class ReadCounter>
    std::optional<std::optional<std::string>> find(std::string_view name, ReadCounter&& read) {
        std::optional<std::uint32_t> counter = read();
        if (!counter) return std::nullopt;
        {
            std::shared_lock lock(mutex_);  // lookups go side by side
            if (current(*counter)) return known(name, *counter);
        }
        std::lock_guard lock(mutex_);
        counter = read();
        if (!counter) return std::nullopt;
        if (current(*counter)) return known(name, *counter);
        if (!writing_) restart(counter);
        return std::nullopt;
    }

    // A write of this process begins, inside the writer's turn.
    void beginWrite();
    // An insert of this process is about to commit, its connection holding the write lock;
    // `counter` is the counter read then.
    void insertCommitting(std::optional<std::uint32_t> counter);
    // The write ended. `before` and `after` are the counter read on either side of the statement
    // (nothing when unreadable); `insert` says that the statement could only add names.
    void endWrite(std::optional<std::uint32_t> before, std::optional<std::uint32_t> after,
                  bool committed, bool insert);

    // Told what changed ------------------------------------------------------------------------

    // What the memory knows of `name` now, as find tells it, in the generation it holds.
    std::optional<std::optional<std::string>> findCurrent(std::string_view name);
    // The generation the memory holds: read before and after a SELECT, for fill and fillAbsent.
    std::uint32_t generation();
    // Forgets what it holds of these names (found or absent) and moves to the next generation.
    void forget(std::span<const std::string> names);
    // Forgets everything and moves to the next generation.
    void forgetAll();

    // Either way -------------------------------------------------------------------------------

    // Remembers that a SELECT found no row for `name`, when the generation read `before` just
    // before it and `after` just after it.
    void fillAbsent(std::string_view name, std::uint32_t before, std::uint32_t after);
    // Remembers what a SELECT found, when the generation read `before` just before it and `after`
    // just after it. An empty memory kept by a counter takes that generation also while a write of
    // this process is under way (with writes coming all the time, one always is): a URL found is
    // current until a commit, and the write's end keeps it only through an insert that began
    // committing at this very generation.
    void fill(std::string_view name, const std::string& url, std::uint32_t before,
              std::uint32_t after);

private:
    // Whether entries are current at this counter, the memory locked.
    bool current(std::uint32_t counter) const;
    // What the memory holds of `name` for a counter that is current, the memory locked.
    std::optional<std::optional<std::string>> known(std::string_view name,
                                                    std::uint32_t counter) const;
    void restart(std::optional<std::uint32_t> generation);

    struct Absent {};

    std::shared_mutex mutex_;
    std::optional<std::uint32_t> generation_;  // the generation at which every entry is current
    std::optional<std::uint32_t> ownCommit_;   // the counter once this process's insert commits
    bool writing_ = false;
    NameTable<std::string> entries_;  // the URL found for each name
    std::size_t bytes_ = 0;
    NameTable<Absent> absent_;  // names found to have no row
    std::size_t absentBytes_ = 0;
};

}  // namespace quorvo
