#pragma once
// The home page: GET / renders "index.html" for the visitor.
// The handler is App::homePage (app.h). It answers 200 with the page rendered
// from a record of one member, "loggedIn": true exactly when currentUser gives
// a non-empty id. It reads nothing else of the request, touches no store and
// has no error answer of its own (a rendering failure is recorded on the
// answer, as for every HTML answer).

#include "template/value.h"

namespace quorvo {

// The template data of "index.html".
[[nodiscard]] Value homeData(bool loggedIn);

}  // namespace quorvo
