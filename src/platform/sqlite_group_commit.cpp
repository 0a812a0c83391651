#include "platform/sqlite_group_commit.h"

#include <algorithm>
#include <utility>

namespace quorvo {

// One statement handed in, on the stack of the thread that waits for it.
struct SqliteGroupCommit::Pending {
    Pending(std::string_view s, std::initializer_list<std::string_view> p, bool adds,
            Clock::time_point until)
        : sql(s), params(p), onlyAdds(adds), deadline(until) {}

    std::string_view sql;
    std::initializer_list<std::string_view> params;
    bool onlyAdds;
    Clock::time_point deadline;
    bool leads = false;  // this thread leads the next group
    bool taken = false;  // in a group under way: waits for its end, whatever the deadline
    std::optional<Result<void>> outcome;
    std::condition_variable woken;
};

SqliteGroupCommit::SqliteGroupCommit(SqlitePool& pool, Observer& observer)
    : pool_(pool), observer_(observer) {}

Result<void> SqliteGroupCommit::run(std::string_view sql,
                                    std::initializer_list<std::string_view> params, bool onlyAdds) {
    Pending me{sql, params, onlyAdds,
               Clock::now() + std::chrono::milliseconds(pool_.busyTimeoutMs())};
    {
        std::unique_lock lock(mutex_);
        waiting_.push_back(&me);
        if (!leading_) {
            leading_ = true;
            me.leads = true;
        }
        while (!me.leads && !me.outcome) {
            if (me.taken) {
                me.woken.wait(lock);
            } else if (me.woken.wait_until(lock, me.deadline) == std::cv_status::timeout &&
                       !me.leads && !me.taken && !me.outcome) {
                waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &me));
                return Failure{"database is locked"};
            }
        }
        if (me.outcome) return std::move(*me.outcome);
    }
    lead(me);
    return std::move(*me.outcome);
}

SqliteGroupCommit::State SqliteGroupCommit::state() {
    std::lock_guard lock(mutex_);
    return State{waiting_.size(), leading_};
}

void SqliteGroupCommit::lead(Pending& me) {
    std::vector<Pending*> group;
    std::vector<std::optional<Result<void>>> outcomes;
    // On every way out, also an unwinding one, the group's threads get their outcomes and the
    // lead passes on.
    struct PassOn {
        SqliteGroupCommit& self;
        Pending& me;
        std::vector<Pending*>& group;
        std::vector<std::optional<Result<void>>>& outcomes;
        ~PassOn() { self.finish(me, group, outcomes); }
    } passOn{*this, me, group, outcomes};

    auto lease = pool_.acquireWriter(me.deadline);
    if (!lease) {
        me.outcome = lease.error();
        return;
    }
    runGroup(*lease, me, group, outcomes);
}

void SqliteGroupCommit::runGroup(SqlitePool::Lease& lease, Pending& me,
                                 std::vector<Pending*>& group,
                                 std::vector<std::optional<Result<void>>>& outcomes) {
    SqliteConnection& connection = *lease;
    bool committed = false;
    bool onlyAdds = me.onlyAdds;
    observer_.groupBegins(connection);
    // Whatever happens, the connection goes back to the pool with no transaction open, and the
    // observer hears of the group's end inside the writer turn.
    struct End {
        Observer& observer;
        SqliteConnection& connection;
        const bool& committed;
        const bool& onlyAdds;
        ~End() {
            if (connection.inTransaction()) (void)connection.exec("ROLLBACK");
            observer.groupEnds(committed, onlyAdds);
        }
    } end{observer_, connection, committed, onlyAdds};

    // 1. The transaction, within the leader's own deadline: the others wait in the line.
    if (auto begun = connection.exec("BEGIN IMMEDIATE"); !begun) {
        me.outcome = begun.error();
        return;
    }

    // 2. The group: everyone waiting by now. The commit waits no longer than any of them may.
    takeGroup(me, group);
    outcomes.resize(group.size());
    Clock::time_point deadline = me.deadline;
    for (const Pending* pending : group) {
        onlyAdds = onlyAdds && pending->onlyAdds;
        deadline = std::min(deadline, pending->deadline);
    }
    lease.setDeadline(deadline);

    // 3. Each statement with its own result, until a failure ends the transaction.
    std::optional<Failure> ended;
    for (std::size_t i = 0; i < group.size() && !ended; ++i) {
        auto ran = connection.exec(group[i]->sql, group[i]->params);
        if (!ran && !connection.inTransaction()) ended = ran.error();
        outcomes[i] = std::move(ran);
    }

    // 4. The commit; a group that did not commit fails whole with the text that ended it.
    if (!ended) {
        const bool adds = onlyAdds;
        auto done =
            connection.execWrite("COMMIT", {}, [this, adds] { observer_.groupCommits(adds); });
        if (done) {
            committed = true;
            return;
        }
        ended = done.error();
    }
    for (auto& outcome : outcomes) outcome = *ended;
}

void SqliteGroupCommit::takeGroup(Pending& me, std::vector<Pending*>& group) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &me));
    me.taken = true;
    group.push_back(&me);
    while (!waiting_.empty() && group.size() < kMostStatements) {
        Pending* next = waiting_.front();
        waiting_.pop_front();
        if (next->deadline <= now) {  // its time ran out while it waited: it is not run
            next->outcome = Failure{"database is locked"};
            next->woken.notify_one();
            continue;
        }
        next->taken = true;
        group.push_back(next);
    }
}

void SqliteGroupCommit::finish(Pending& me, const std::vector<Pending*>& group,
                               std::vector<std::optional<Result<void>>>& outcomes) {
    std::lock_guard lock(mutex_);
    if (auto mine = std::find(waiting_.begin(), waiting_.end(), &me); mine != waiting_.end()) {
        waiting_.erase(mine);  // the leader's group never formed
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
        Pending* pending = group[i];
        if (i < outcomes.size() && outcomes[i]) {
            pending->outcome = std::move(*outcomes[i]);
        } else {
            pending->outcome = Failure{"the write was not run"};  // only when something threw
        }
        if (pending != &me) pending->woken.notify_one();
    }
    if (!me.outcome) me.outcome = Failure{"the write was not run"};
    if (waiting_.empty()) {
        leading_ = false;
        return;
    }
    waiting_.front()->leads = true;
    waiting_.front()->woken.notify_one();
}

}  // namespace quorvo
