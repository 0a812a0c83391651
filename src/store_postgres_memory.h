#pragma once
// The lookup memory of the PostgreSQL store (QUORVO_PG_LOOKUP_MEMORY=1), kept coherent across
// instances by notifications: a trigger on `links` notifies every change of a short name's answer,
// and each instance listens for them on a connection of its own that goes straight to the server.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lookup_memory.h"
#include "platform/postgres.h"
#include "platform/result.h"
#include "store_postgres.h"

namespace quorvo {

// The trigger and its function, made by PostgresLookupMemory::start; every instance listens on
// kPostgresChannelPrefix followed by the table's oid (quorvo_links_16384), whatever schema the
// table lies in and whatever search path the listening connection has.
inline constexpr std::string_view kPostgresTrigger = "quorvo_links_notify";
inline constexpr std::string_view kPostgresChannelPrefix = "quorvo_links_";

// The writes of the store that give the short names they changed (as rows of one or two columns),
// run instead of the plain ones while the memory is on, so that the instance that makes a change
// forgets its names before the change is answered. The rename locks the row before it reads the
// old name, so that the name it gives is the one it replaced.
inline constexpr PostgresStatement kRenameLinkNamed{
    "quorvo_rename_link_named",
    "WITH old AS (SELECT id, short_url FROM links WHERE id = $2 AND user_id = $3 FOR UPDATE) "
    "UPDATE links SET short_url = $1 FROM old WHERE links.id = old.id "
    "RETURNING old.short_url, links.short_url",
    3};
inline constexpr PostgresStatement kDeleteLinkNamed{
    "quorvo_delete_link_named",
    "DELETE FROM links WHERE id = $1 AND user_id = $2 RETURNING short_url", 2};
inline constexpr PostgresStatement kRetargetLinkNamed{
    "quorvo_retarget_link_named",
    "UPDATE links SET original_url = $1 WHERE id = $2 AND user_id = $3 RETURNING short_url", 3};

// The notification payload of a change: the affected short names in hexadecimal, separated by
// commas (a rename gives the old name and the new one), or "*" for "forget everything" when they
// would not fit in a notification. Gives the names; std::nullopt for "*" or anything else that is
// not such a list.
[[nodiscard]] std::optional<std::vector<std::string>> readChangedNames(std::string_view payload);

// Safe for concurrent use. Answers nothing until its listener has proved that notifications
// arrive: after LISTEN, a notification sent through the store's own URL (as the changes' are)
// must come back, and again every kProofEvery, within kProofWithin each time. An instance whose
// listening connection is lost, or whose proof does not come back in time, forgets everything and
// answers nothing until it listens and has proved it again; each change of state is one log line.
// The listener sends LISTEN only on a connection whose statements run in the server process it
// connected to (not so through a pooler, which would keep the LISTEN on one of its server
// connections after the listener is gone), and ends a connection it gives up with UNLISTEN *.
class PostgresLookupMemory {
public:
    static constexpr std::chrono::milliseconds kProofEvery{2000};
    static constexpr std::chrono::milliseconds kProofWithin{1000};

    // The memory for a store on `source`, from QUORVO_PG_LOOKUP_MEMORY ("1": on; anything else:
    // nullptr, the store remembers nothing) and QUORVO_PG_LISTEN_URL (the URL the listener
    // connects to; unset: the store's own URL). With `_pooler=transaction` and no listen URL the
    // memory stays off (nullptr), with a log line, since LISTEN through such a pooler delivers
    // nothing.
    [[nodiscard]] static std::unique_ptr<PostgresLookupMemory> fromEnvironment(
        const PostgresDataSource& source);

    PostgresLookupMemory(PostgresDataSource source, std::string listenUrl);
    PostgresLookupMemory(const PostgresLookupMemory&) = delete;
    PostgresLookupMemory& operator=(const PostgresLookupMemory&) = delete;
    // Stops the listener (within about 100 ms).
    ~PostgresLookupMemory();

    // Makes (CREATE OR REPLACE, one instance at a time) the trigger on `links` and its function
    // through `connection`, after the table exists, then starts the listener. When they cannot be
    // made (a role without the right, a server without PL/pgSQL or triggers, a passing failure)
    // the memory stays off and the listener tries again, at its reconnecting pace, through the
    // store's URL, until they are made; each failure that differs from those before is one log
    // line. Only the first call does anything.
    void start(PostgresConnection& connection, PostgresDeadline deadline);

    // What the memory knows of a name, as Database::rememberedOriginalURL gives it; std::nullopt
    // while it is not proved to be current.
    [[nodiscard]] std::optional<std::optional<std::string>> remembered(std::string_view name);
    // Taken just before a lookup's statement, handed to fill after it: nothing while the memory
    // answers nothing.
    [[nodiscard]] std::optional<std::uint32_t> ticket();
    // Remembers a lookup's answer (a URL, or none), unless a change was told since the ticket.
    void fill(std::string_view name, const std::optional<std::string>& found, std::uint32_t ticket);

    // This instance changed these names (a write gave them): forgotten at once.
    void forget(std::span<const std::string> names);
    // A write of this instance ended as `done` and gave `rows` (kRenameLinkNamed and the like):
    // its names are forgotten; a write that failed, unless the name was taken, may have changed
    // anything, and everything is forgotten.
    void forgetWritten(const Result<void>& done, const std::vector<PostgresConnection::Row>& rows);

private:
    void listen();
    Result<void> makeTrigger();
    void reportTriggerFailure(const std::string& why);
    Result<void> serve();
    bool stopRequested();
    Result<void> openSender(PostgresDeadline until);
    Result<void> connect();
    void closeListener();
    Result<void> prove();
    Result<bool> receive(PostgresDeadline until, std::string_view proof);
    void becomeCurrent();
    void stopAnswering(const std::string& why);
    void pause(std::chrono::milliseconds time);

    const PostgresDataSource source_;
    const std::string listenUrl_;
    LookupMemory memory_;
    std::atomic<bool> answering_{false};

    // The listener's own, on its thread.
    std::optional<PostgresConnection> listener_;  // straight to the server, LISTENing
    std::optional<PostgresConnection> sender_;    // through the store's URL, for the proofs
    std::string channel_;
    std::string proofPrefix_;
    std::uint64_t proofs_ = 0;
    bool loggedOff_ = false;
    bool triggerMade_ = false;                  // by this instance, so the function is ours
    std::vector<std::string> triggerFailures_;  // the failures logged, a few at most

    std::once_flag started_;
    std::mutex stopLock_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace quorvo
