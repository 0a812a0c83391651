#include "store_postgres_memory.h"

#include <algorithm>
#include <random>
#include <utility>

#include "platform/dotenv.h"
#include "platform/log.h"
#include "platform/text.h"

namespace quorvo {
namespace {

using namespace std::chrono_literals;

// Made in one transaction behind an advisory lock, so that instances starting together replace
// them one after the other rather than failing with "tuple concurrently updated". A row trigger
// for the changes of rows (an update that leaves the name and its URL as they were tells
// nothing), a statement trigger for TRUNCATE; the channel is named after the table's oid, which
// every instance finds the same whatever its search path. A payload must stay under 8000 bytes.
constexpr std::string_view kMakeTrigger =
    "SELECT pg_advisory_xact_lock(hashtext('quorvo_links_notify'));\n"
    "CREATE OR REPLACE FUNCTION quorvo_links_notify() RETURNS trigger LANGUAGE plpgsql AS "
    "$quorvo$\n"
    "DECLARE\n"
    "    names text;\n"
    "BEGIN\n"
    "    IF TG_OP = 'TRUNCATE' THEN\n"
    "        names := '*';\n"
    "    ELSIF TG_OP = 'INSERT' THEN\n"
    "        names := encode(NEW.short_url, 'hex');\n"
    "    ELSIF TG_OP = 'DELETE' THEN\n"
    "        names := encode(OLD.short_url, 'hex');\n"
    "    ELSIF NEW.short_url = OLD.short_url AND NEW.original_url = OLD.original_url THEN\n"
    "        RETURN NULL;\n"
    "    ELSIF NEW.short_url = OLD.short_url THEN\n"
    "        names := encode(NEW.short_url, 'hex');\n"
    "    ELSE\n"
    "        names := encode(OLD.short_url, 'hex') || ',' || encode(NEW.short_url, 'hex');\n"
    "    END IF;\n"
    "    IF octet_length(names) > 7900 THEN\n"
    "        names := '*';\n"
    "    END IF;\n"
    "    PERFORM pg_notify('quorvo_links_' || TG_RELID::text, names);\n"
    "    RETURN NULL;\n"
    "END\n"
    "$quorvo$;\n"
    "CREATE OR REPLACE TRIGGER quorvo_links_notify AFTER INSERT OR UPDATE OR DELETE ON links "
    "FOR EACH ROW EXECUTE FUNCTION quorvo_links_notify();\n"
    "CREATE OR REPLACE TRIGGER quorvo_links_notify_truncate AFTER TRUNCATE ON links "
    "FOR EACH STATEMENT EXECUTE FUNCTION quorvo_links_notify()";

// The oid of the table the store's URL reaches as `links`, 0 when there is none.
constexpr std::string_view kTableOid = "SELECT coalesce(to_regclass('links')::oid, 0)::text";

// How long the listener waits at most before it looks whether it is to stop.
constexpr std::chrono::milliseconds kStopCheck{100};
constexpr std::chrono::milliseconds kFirstRetry{200};
constexpr std::chrono::milliseconds kLastRetry{2000};

constexpr std::string_view kForgetAll = "*";
constexpr char kProofMark = '!';

// The distinct failures to make the trigger that are remembered, so that each is logged once.
constexpr std::size_t kTriggerFailuresKept = 16;

constexpr std::string_view kNotStraightToTheServer =
    "the listening connection must go straight to the database server: its statements run in "
    "another server process than the one it connected to, as through a pooler "
    "(QUORVO_PG_LISTEN_URL must reach the server itself)";

std::string randomHex(int digits) {
    std::random_device device;
    std::uniform_int_distribution<int> digit(0, 15);
    std::string text;
    for (int i = 0; i < digits; ++i) text += "0123456789abcdef"[digit(device)];
    return text;
}

}  // namespace

std::optional<std::vector<std::string>> readChangedNames(std::string_view payload) {
    if (payload == kForgetAll) return std::nullopt;
    std::vector<std::string> names;
    for (;;) {
        const std::size_t comma = payload.find(',');
        const std::string_view hex = payload.substr(0, comma);
        if (hex.size() % 2 != 0) return std::nullopt;
        std::string name;
        name.reserve(hex.size() / 2);
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            const int high = hexDigitValue(hex[i]);
            const int low = hexDigitValue(hex[i + 1]);
            if (high < 0 || low < 0) return std::nullopt;
            name += static_cast<char>(high * 16 + low);
        }
        names.push_back(std::move(name));
        if (comma == std::string_view::npos) return names;
        payload.remove_prefix(comma + 1);
    }
}

std::unique_ptr<PostgresLookupMemory> PostgresLookupMemory::fromEnvironment(
    const PostgresDataSource& source) {
    if (envValue("QUORVO_PG_LOOKUP_MEMORY") != "1") return nullptr;
    const std::string listen = envValue("QUORVO_PG_LISTEN_URL");
    if (listen.empty() && source.pooler == PostgresPooler::Transaction) {
        logLine(
            "Lookup memory off: with _pooler=transaction it needs QUORVO_PG_LISTEN_URL, a URL "
            "that reaches the database server without the pooler");
        return nullptr;
    }
    if (listen.empty()) return std::make_unique<PostgresLookupMemory>(source, source.url);
    auto direct = readPostgresDataSource(listen);
    if (!isPostgresUrl(listen) || !direct) {
        logLine("Lookup memory off: QUORVO_PG_LISTEN_URL is not a PostgreSQL URL: " +
                (direct ? std::string("it must begin postgres:// or postgresql://")
                        : direct.error().text));
        return nullptr;
    }
    return std::make_unique<PostgresLookupMemory>(source, direct->url);
}

PostgresLookupMemory::PostgresLookupMemory(PostgresDataSource source, std::string listenUrl)
    : source_(std::move(source)), listenUrl_(std::move(listenUrl)), proofPrefix_(randomHex(16)) {}

PostgresLookupMemory::~PostgresLookupMemory() {
    {
        std::lock_guard lock(stopLock_);
        stopping_ = true;
    }
    stopped_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void PostgresLookupMemory::start(PostgresConnection& connection, PostgresDeadline deadline) {
    std::call_once(started_, [&] {
        if (auto made = connection.exec(kMakeTrigger, deadline); made) {
            triggerMade_ = true;
        } else {
            reportTriggerFailure(made.error().text);
        }
        thread_ = std::thread([this] { listen(); });
    });
}

// ---------------------------------------------------------------------------------------------
// The store's side

std::optional<std::optional<std::string>> PostgresLookupMemory::remembered(std::string_view name) {
    if (!answering_.load(std::memory_order_acquire)) return std::nullopt;
    return memory_.findCurrent(name);
}

std::optional<std::uint32_t> PostgresLookupMemory::ticket() {
    if (!answering_.load(std::memory_order_acquire)) return std::nullopt;
    return memory_.generation();
}

void PostgresLookupMemory::fill(std::string_view name, const std::optional<std::string>& found,
                                std::uint32_t ticket) {
    const std::uint32_t now = memory_.generation();
    if (found) {
        memory_.fill(name, *found, ticket, now);
    } else {
        memory_.fillAbsent(name, ticket, now);
    }
}

void PostgresLookupMemory::forget(std::span<const std::string> names) { memory_.forget(names); }

void PostgresLookupMemory::forgetWritten(const Result<void>& done,
                                         const std::vector<PostgresConnection::Row>& rows) {
    if (!done) {
        if (done.error().text != kShortUrlTaken) memory_.forgetAll();
        return;
    }
    std::vector<std::string> names;
    for (const auto& row : rows) names.insert(names.end(), row.begin(), row.end());
    if (!names.empty()) memory_.forget(names);
}

// ---------------------------------------------------------------------------------------------
// The listener, on a thread of its own

// Makes the trigger first if start could not, after a growing pause while that keeps failing.
// Then serves until something goes wrong, closes the listening connection and starts again, at
// once the first time and after a growing pause while it keeps failing.
void PostgresLookupMemory::listen() {
    std::chrono::milliseconds retry = kFirstRetry;
    while (!triggerMade_) {
        pause(retry);
        if (stopRequested()) return;
        retry = std::clamp(retry * 2, kFirstRetry, kLastRetry);
        auto made = makeTrigger();
        if (made) {
            triggerMade_ = true;
        } else {
            reportTriggerFailure(made.error().text);
        }
    }
    retry = kFirstRetry;
    for (;;) {
        Result<void> served = serve();
        if (stopRequested()) return;
        if (answering_.load(std::memory_order_relaxed)) retry = std::chrono::milliseconds(0);
        stopAnswering(served.error().text);
        closeListener();
        pause(retry);
        retry = std::clamp(retry * 2, kFirstRetry, kLastRetry);
    }
}

// The trigger made through the store's URL, as start makes it.
Result<void> PostgresLookupMemory::makeTrigger() {
    const PostgresDeadline until = PostgresDeadline::after(source_.statementTimeout);
    if (auto opened = openSender(until); !opened) return opened;
    auto made = sender_->exec(kMakeTrigger, until);
    if (!made && sender_->broken()) sender_.reset();
    return made;
}

void PostgresLookupMemory::reportTriggerFailure(const std::string& why) {
    if (std::find(triggerFailures_.begin(), triggerFailures_.end(), why) !=
        triggerFailures_.end()) {
        return;
    }
    if (triggerFailures_.size() == kTriggerFailuresKept) {
        triggerFailures_.erase(triggerFailures_.begin());
    }
    triggerFailures_.push_back(why);
    logLine("Lookup memory off: cannot make the trigger " + std::string(kPostgresTrigger) +
            " on links: " + why);
}

// Connects, listens and proves; then proves again every kProofEvery while telling the memory
// what the notifications say. Gives the failure that ended it.
Result<void> PostgresLookupMemory::serve() {
    if (auto connected = connect(); !connected) return connected;
    for (;;) {
        if (auto proved = prove(); !proved) return proved;
        becomeCurrent();
        auto quiet = receive(PostgresDeadline::after(kProofEvery), {});
        if (!quiet) return quiet.error();
        if (stopRequested()) return Failure{"stopped"};
    }
}

bool PostgresLookupMemory::stopRequested() {
    std::lock_guard lock(stopLock_);
    return stopping_;
}

// The connection through the store's URL, for the proofs and the trigger, opened unless it is.
Result<void> PostgresLookupMemory::openSender(PostgresDeadline until) {
    if (sender_ && !sender_->broken()) return {};
    sender_.reset();
    auto opened = PostgresConnection::open(
        source_.url, PostgresOptions{source_.pooler == PostgresPooler::Transaction}, until);
    if (!opened) return opened.error();
    sender_.emplace(std::move(*opened));
    return {};
}

// Opens the connection for the proofs (through the store's URL) and the listening one (straight
// to the server), and listens on the table's channel. A LISTEN holds in the server process that
// ran it: through a pooler that is one of the pooler's server connections, which keeps listening
// after this connection is gone while the notifications go to nobody. So the listener sends it
// only when its statements run in the process the connection was made to: a pooler gives its
// clients a process id of its own.
Result<void> PostgresLookupMemory::connect() {
    const PostgresDeadline until = PostgresDeadline::after(source_.statementTimeout);
    if (auto opened = openSender(until); !opened) return opened;
    auto oid = sender_->query(kTableOid, until);
    if (!oid) return oid.error();
    if (oid->empty() || oid->front().front() == "0") return Failure{"there is no table links"};
    channel_ = std::string(kPostgresChannelPrefix) + oid->front().front();

    auto opened = PostgresConnection::open(listenUrl_, {}, until);
    if (!opened) return opened.error();
    listener_.emplace(std::move(*opened));
    auto process = listener_->query("SELECT pg_backend_pid()", until);
    if (!process) return process.error();
    if (process->empty() || process->front().front() != std::to_string(listener_->backendPid())) {
        return Failure{std::string(kNotStraightToTheServer)};
    }
    return listener_->exec("LISTEN " + channel_, until);
}

// Closes the listening connection, unlistening first while it still answers, so that nothing
// stays registered should the server process outlive the connection.
void PostgresLookupMemory::closeListener() {
    if (listener_ && !listener_->broken()) {
        (void)listener_->exec("UNLISTEN *", PostgresDeadline::after(kProofWithin));
    }
    listener_.reset();
    if (sender_ && sender_->broken()) sender_.reset();
}

// Sends a notification of this instance's own through the store's URL, only while the trigger is
// there and enabled, and waits for it on the listening connection.
Result<void> PostgresLookupMemory::prove() {
    const std::string proof = kProofMark + proofPrefix_ + std::to_string(++proofs_);
    const std::string send = "SELECT pg_notify('" + channel_ + "', '" + proof +
                             "') FROM pg_trigger WHERE tgrelid = to_regclass('links') AND "
                             "tgname = '" +
                             std::string(kPostgresTrigger) + "' AND tgenabled <> 'D'";
    auto sent = sender_->query(send, PostgresDeadline::after(source_.statementTimeout));
    if (!sent) return sent.error().wrap("cannot send a notification");
    if (sent->empty()) {
        return Failure{"the trigger " + std::string(kPostgresTrigger) +
                       " on links is missing or disabled"};
    }
    auto back = receive(PostgresDeadline::after(kProofWithin), proof);
    if (!back) return back.error();
    if (!*back) {
        return Failure{"this instance's notification did not come back within " +
                       std::to_string(kProofWithin.count()) + " ms"};
    }
    return {};
}

// Tells the memory what the notifications that come until `until` say; true as soon as the one
// whose payload is `proof` has come (never when it is empty), false at the deadline or when the
// memory is being stopped.
Result<bool> PostgresLookupMemory::receive(PostgresDeadline until, std::string_view proof) {
    for (;;) {
        if (stopRequested()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until.at) return false;
        PostgresDeadline slice = until;
        slice.at = std::min(until.at, now + kStopCheck);
        auto received = listener_->awaitNotifications(slice);
        if (!received) return received.error().wrap("the listening connection was lost");
        std::vector<std::string> names;
        bool everything = false;
        bool proved = false;
        for (const auto& notification : *received) {
            if (notification.channel != channel_) continue;
            const std::string_view payload = notification.payload;
            if (!payload.empty() && payload.front() == kProofMark) {
                proved = proved || (!proof.empty() && payload == proof);
                continue;  // another instance's proofs change nothing
            }
            auto changed = readChangedNames(payload);
            if (!changed) {
                everything = true;
                continue;
            }
            std::move(changed->begin(), changed->end(), std::back_inserter(names));
        }
        if (everything) {
            memory_.forgetAll();
        } else if (!names.empty()) {
            memory_.forget(names);
        }
        if (proved) return true;
    }
}

void PostgresLookupMemory::becomeCurrent() {
    if (answering_.load(std::memory_order_relaxed)) return;
    // Whatever was filled before the proof might have missed a notification.
    memory_.forgetAll();
    answering_.store(true, std::memory_order_release);
    loggedOff_ = false;
    logLine("Lookup memory on: notifications arrive on channel " + channel_);
}

void PostgresLookupMemory::stopAnswering(const std::string& why) {
    answering_.store(false, std::memory_order_release);
    memory_.forgetAll();
    if (loggedOff_) return;
    loggedOff_ = true;
    logLine("Lookup memory off until notifications arrive again: " + why);
}

void PostgresLookupMemory::pause(std::chrono::milliseconds time) {
    std::unique_lock lock(stopLock_);
    stopped_.wait_for(lock, time, [this] { return stopping_; });
}

}  // namespace quorvo
