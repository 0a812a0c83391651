/*
 * Supplies the fallback bodies a store inherits when it does not override them, and picks and
 * opens the store named by the environment.
 */
#include "store.h"

#include <string>

#include "platform/dotenv.h"
#include "store_postgres.h"
#include "store_sqlite.h"

namespace quorvo {

OnLoop<Result<std::optional<std::string>>> Database::findOriginalURLOnLoop(
    std::string_view shortURL) {
    // Runs the blocking lookup inside the coroutine, so the calling loop waits until it returns.
    co_return findOriginalURL(shortURL);
}

OnLoop<Result<void>> Database::insertLinkOnLoop(std::string_view id, std::string_view originalURL,
                                                std::string_view shortURL,
                                                std::string_view userID) {
    co_return insertLink(id, originalURL, shortURL, userID);
}

Result<void> Database::eachLink(std::string_view userID,
                                const std::function<Result<void>(const Link&)>& visit) {
    // The whole list is in memory before the first visit, so a listing failure here means no row
    // was handed over.
    auto links = listLinks(userID);
    if (!links) return links.error();
    for (const Link& link : *links) {
        if (auto visited = visit(link); !visited) return visited;
    }
    return {};
}

Result<std::shared_ptr<Database>> openDatabase(std::string_view dataSource) {
    if (isPostgresUrl(dataSource)) return openPostgresDatabase(dataSource);
    return openSqliteDatabase(dataSource);
}

Result<std::shared_ptr<Database>> initDB() {
    const std::string path = envValue("DB_PATH");
    if (path.empty()) return Failure{"DB_PATH not set in environment"};
    auto db = openDatabase(path);
    if (!db) return db.error().wrap("failed to open database");
    // Opening does not reach the store, so the ping is what makes an unreachable one fail here.
    if (auto pinged = (*db)->ping(); !pinged) return pinged.error().wrap("failed to ping database");
    return db;
}

}  // namespace quorvo
