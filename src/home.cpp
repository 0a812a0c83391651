/*
 * Answers GET / by reducing the current user to one boolean and rendering "index.html" with it.
 */
#include "home.h"

#include "app.h"

namespace quorvo {

Value homeData(bool loggedIn) { return Value::record({{"loggedIn", Value::boolean(loggedIn)}}); }

// GET /
Answer App::homePage(const Request& req) const {
    return htmlAnswer(Router.templates(), 200, "index.html", homeData(!currentUser(req).empty()));
}

}  // namespace quorvo
