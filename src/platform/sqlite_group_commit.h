#pragma once
// Group commit: the writing statements that threads hand in while a commit is under way go to
// SQLite together, as one transaction with one commit, so that one wait for the disk serves all.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/sqlite.h"

namespace quorvo {

// Runs writing statements of many threads through one pool's writer turn, in groups. A thread
// that hands in a statement while no group is under way leads the next group itself: it takes
// the writer turn, opens the transaction with BEGIN IMMEDIATE, then takes every statement waiting
// by then (itself first, in arrival order, at most kMostStatements), runs each, commits, and
// wakes the others; the first thread still waiting then leads the next group. No thread of its
// own is made.
//
// Each statement gets its own result, as if it had run alone: a statement that fails by itself
// (a taken name, "UNIQUE constraint failed: links.short_url") is undone alone by SQLite and the
// others of its group go on. When a failure ends the transaction (a full disk, an I/O error) or
// the commit fails, the group is rolled back and every statement of it fails with that text. No
// statement's success is given before its group's COMMIT has returned.
//
// A statement's whole wait, in the line and for SQLite's locks, ends within the pool's busy
// timeout from the moment it was handed in: a statement still waiting for a group then fails
// with "database is locked"; a leader whose BEGIN IMMEDIATE cannot get SQLite's lock by its own
// deadline fails alone with SQLite's text (the same), and the next in line leads; a group whose
// COMMIT cannot get its lock by the earliest deadline among its statements fails whole.
class SqliteGroupCommit {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMostStatements = 256;

    // What the owner of the statements learns of each group, on the thread that leads it, inside
    // the pool's writer turn.
    class Observer {
    public:
        virtual ~Observer() = default;
        // The group has the writer turn on `connection`; its transaction has not begun.
        virtual void groupBegins(SqliteConnection& connection) = 0;
        // The group's commit is about to happen, its connection holding SQLite's write lock;
        // `onlyAdds` when every statement of the group was handed in as one that only adds rows.
        // Must not throw.
        virtual void groupCommits(bool onlyAdds) noexcept = 0;
        // The group is over: committed, or rolled back, or its transaction never began (then
        // `onlyAdds` says what its leader's statement would have done).
        virtual void groupEnds(bool committed, bool onlyAdds) noexcept = 0;
    };

    SqliteGroupCommit(SqlitePool& pool, Observer& observer);
    SqliteGroupCommit(const SqliteGroupCommit&) = delete;
    SqliteGroupCommit& operator=(const SqliteGroupCommit&) = delete;

    // Runs one writing statement, its parameters bound as SqliteConnection::exec binds them, in
    // the next group, and gives its outcome once its group is over. `onlyAdds`: the statement can
    // only add rows (an INSERT), which the observer hears of. The texts must stay valid until
    // this returns (they do: the caller waits here).
    [[nodiscard]] Result<void> run(std::string_view sql,
                                   std::initializer_list<std::string_view> params, bool onlyAdds);

    // How many statements wait for a group and whether a group is led now (for tests).
    struct State {
        std::size_t waiting;
        bool leading;
    };
    [[nodiscard]] State state();

private:
    struct Pending;
    void lead(Pending& me);
    void runGroup(SqlitePool::Lease& lease, Pending& me, std::vector<Pending*>& group,
                  std::vector<std::optional<Result<void>>>& outcomes);
    void takeGroup(Pending& me, std::vector<Pending*>& group);
    void finish(Pending& me, const std::vector<Pending*>& group,
                std::vector<std::optional<Result<void>>>& outcomes);

    SqlitePool& pool_;
    Observer& observer_;

    std::mutex mutex_;
    std::deque<Pending*> waiting_;  // in arrival order; a new leader is always the first
    bool leading_ = false;          // while false, nobody waits
};

}  // namespace quorvo
