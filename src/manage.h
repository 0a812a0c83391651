#pragma once
// Link management: the signed-in user's dashboard, deleting and renaming.
// The handlers are App::dashboard, App::deleteLink and App::updateLink (app.h).

#include <string>
#include <vector>

#include "http.h"
#include "store.h"
#include "template/value.h"

namespace quorvo {

// The body of DELETE /dashboard: {"id": "..."}.
struct DeleteLinkRequest {
    std::string ID;
};

// The body of PUT /dashboard: {"id": "...", "new_name": "..."}.
struct UpdateLinkRequest {
    std::string ID;
    std::string NewName;
};

// Read a JSON body by the record-reading rules; fail for a body that cannot be read.
[[nodiscard]] Result<DeleteLinkRequest> readDeleteLinkRequest(const Request& req);
[[nodiscard]] Result<UpdateLinkRequest> readUpdateLinkRequest(const Request& req);

// The template data of "dashboard.html": "links", "userId" and "apiKeys", true when the page
// links to the key page (only with the API on).
[[nodiscard]] Value dashboardData(const std::vector<Link>& links, const std::string& userId,
                                  bool apiKeys = false);

inline constexpr const char* kInvalidPayload = "Invalid request payload";

}  // namespace quorvo
