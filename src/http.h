#pragma once
// The HTTP front: the route table and its matching, the answer forms every
// handler answers with, and the reading of form fields, query fields and JSON
// bodies. The socket work lives in platform/server.h; this part sees only
// Request and Answer.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/http_message.h"
#include "platform/json.h"
#include "platform/memory_budget.h"
#include "platform/result.h"
#include "platform/server.h"
#include "static_mount.h"
#include "template/template_set.h"
#include "template/value.h"

namespace quorvo {

using Handler = std::function<Answer(const Request&)>;

// A handler that waits for the store without blocking: a coroutine on the connection's own loop
// (platform/on_loop.h), for the calls a store runs there (Database::awaitsOnLoop).
using AwaitingHandler = std::function<OnLoop<Answer>(const Request&)>;

// Whether a handler may block (run a store statement, call another service).
// Such handlers run on the server's blocking pool, so that a statement waiting
// on a lock never stalls the other connections of its loop.
enum class Blocking { No, Yes };

// The form of the answers a route gives (JSON objects, or text and pages): the front's own
// refusals of the route's requests take the same form, since its callers read every answer so.
enum class AnswerForm { Text, Json };

// The front's observer of finished requests: the request log plugs in here.
using RequestObserver =
    std::function<void(const Request&, const Answer&, std::chrono::nanoseconds elapsed,
                       const std::vector<std::string>& failures)>;

// The remembered answer of a route: it runs on the connection's own thread, must not block, and
// gives the answer when it has it without waiting for anything (a lookup the store remembers), or
// nothing, and then the route's handler runs as usual.
using RememberedHandler = std::function<std::optional<Answer>(const Request&)>;

// Runs a handler and turns any failure that escapes it into an answer.
using HandlerWrapper = std::function<Answer(const Handler&, const Request&)>;

class Router {
public:
    // Fixed paths, by method.
    void handle(std::string_view method, std::string path, Handler handler,
                Blocking blocking = Blocking::No, AnswerForm form = AnswerForm::Text);
    // The parameter route GET /:shortURL: a path of exactly one segment that
    // no fixed GET path takes; the segment becomes Request::shortURL. When
    // `remembered` is given it is tried first, through the same request filters, and
    // `handler` runs only when it gives nothing.
    void handleShortURL(Handler handler, Blocking blocking = Blocking::No,
                        RememberedHandler remembered = {});
    // A fixed path whose handler awaits, on the connection's own loop; the request filters apply
    // to it as to any handler (a failure that escapes it is answered by the wrapper).
    void handleAwaiting(std::string_view method, std::string path, AwaitingHandler handler,
                        AnswerForm form = AnswerForm::Text);
    // The parameter route, as handleShortURL, with a handler that awaits.
    void handleShortURLAwaiting(AwaitingHandler handler, RememberedHandler remembered = {});
    // Every path of `method` that begins with `prefix` (which holds a "/" after its first
    // segment, e.g. "/qr/", so that no short link can be one of these paths) and is longer
    // than it, unless a fixed path takes it; the rest of the path after the prefix becomes
    // Request::pathTail. Of two prefixes that both match, the longer one takes the path.
    void handlePrefix(std::string_view method, std::string prefix, Handler handler,
                      Blocking blocking = Blocking::No, AnswerForm form = AnswerForm::Text);
    // GET and HEAD of every path that begins with "/static/".
    void mountStatic(StaticTree tree);

    void setTemplates(TemplateSet templates) { templates_ = std::move(templates); }
    [[nodiscard]] const TemplateSet& templates() const { return templates_; }

    // The request filters: the observer hears of every routed and not-found
    // request once its answer is out; the wrapper runs around every handler.
    void setObserver(RequestObserver observer) { observer_ = std::move(observer); }
    void setWrapper(HandlerWrapper wrapper) { wrapper_ = std::move(wrapper); }

    // The memory budget that the kept request bodies and the answers being written count against
    // (kDefaultMemoryBudget until one is set). A request whose body would take the process or
    // its peer past it is answered busyAnswer, in the form of its route.
    void setMemoryBudget(std::shared_ptr<MemoryBudget> budget) { budget_ = std::move(budget); }
    [[nodiscard]] const std::shared_ptr<MemoryBudget>& memoryBudget() const { return budget_; }

    // What the server calls: body reading, dispatch and the end of a request.
    [[nodiscard]] ServerHooks hooks() const;

    // Matching, for the dispatch and for tests: fills req.path, req.rawQuery,
    // req.hasQuery, req.shortURL and req.route from req.target and decides the answer.
    [[nodiscard]] Dispatch dispatch(Request& req) const;

    // The name of every route a request can be given in Request::route: "METHOD /path" for each
    // fixed path, "GET /:shortURL", "METHOD /prefix/*" for a prefix route, and the front's own
    // "static", "not found", "trailing slash" and "bad request".
    [[nodiscard]] std::vector<std::string> routeNames() const;

private:
    struct Route {
        Handler handler;
        Blocking blocking = Blocking::No;
        RememberedHandler remembered;
        AnswerForm form = AnswerForm::Text;
        std::string name;               // as Request::route gives it
        AwaitingHandler awaiting = {};  // instead of handler, when set
    };
    struct MethodTable {
        std::map<std::string, Route, std::less<>> fixed;
        std::vector<std::pair<std::string, Route>> prefixes;  // longest first
        std::optional<Route> shortURL;
        bool statics = false;
    };

    [[nodiscard]] const Route* match(const MethodTable& table, std::string_view path,
                                     Request* req) const;
    [[nodiscard]] Dispatch run(const Route& route, Request& req) const;
    [[nodiscard]] OnLoop<Answer> awaitAnswer(const Route& route, const Request& req) const;

    std::map<std::string, MethodTable, std::less<>> methods_;
    std::optional<Route> staticRoute_;
    TemplateSet templates_;
    RequestObserver observer_;
    HandlerWrapper wrapper_;
    std::shared_ptr<MemoryBudget> budget_ = std::make_shared<MemoryBudget>(kDefaultMemoryBudget);
};

// ---------------------------------------------------------------------------
// Answer forms

// The JSON object answer: members in byte order of names, HTML-safe escapes,
// "Content-Type: application/json; charset=utf-8".
[[nodiscard]] Answer jsonAnswer(int status, const JsonMembers& members);

// The plain text answer: the text as the whole body, "text/plain; charset=utf-8".
[[nodiscard]] Answer textAnswer(int status, std::string_view text);

// The HTML answer: template `name` of the set rendered with `data`,
// "text/html; charset=utf-8". If rendering fails part-way, what was written
// stays, the status stays, and the failure is recorded on the answer.
[[nodiscard]] Answer htmlAnswer(const TemplateSet& templates, int status, std::string_view name,
                                const Value& data);
// The same in two steps, for a page whose data writes into the body as it is rendered: the
// answer with its status, content type and an empty body, then template `name` rendered at the
// end of its body (a failure part-way kept as htmlAnswer keeps it).
[[nodiscard]] Answer htmlAnswerToFill(int status);
void renderInto(Answer& answer, const TemplateSet& templates, std::string_view name,
                const Value& data);

// The redirect answer: `target` resolved against the request's path when it
// has neither scheme nor host, written into "Location" with bytes outside
// printable ASCII percent-escaped; GET and HEAD get an HTML content type and
// GET a short HTML body with a link to the target.
[[nodiscard]] Answer redirectAnswer(const Request& req, int status, std::string_view target);

// The answer for a path without a route: 404, "text/plain", "404 page not found".
[[nodiscard]] Answer notFoundAnswer();

// The answer to a request whose body was refused for the memory budget: 503, "Retry-After: 5",
// "Connection: close", and as JSON the object {"error":"Server busy"}, as text "Server busy".
[[nodiscard]] Answer busyAnswer(AnswerForm form);

// The reason phrase of a status ("Found" for 302).
[[nodiscard]] std::string_view reasonPhrase(int status);

// ---------------------------------------------------------------------------
// Request reading

// The first value of a form field of the body, or the empty text. A url-encoded body is read
// for this one name only (urlEncodedField), so reading a field costs what the field holds.
[[nodiscard]] std::string formField(const Request& req, std::string_view name);

// The first value of a query field, or the empty text.
[[nodiscard]] std::string queryField(const Request& req, std::string_view name);

// Reads the body's first JSON value into text fields by member name (letter
// case ignored); see readJsonRecord. A body that was longer than kept fails.
[[nodiscard]] Result<void> readJsonBody(const Request& req, std::span<const JsonTextField> fields);

// The body sink that keeps what the request readers need: url-encoded forms of
// POST, PUT and PATCH up to 10 MiB, the text fields of multipart forms, and up
// to 10 MiB of any other body for JSON reading. What it keeps counts against
// `budget` (when given) for the request's peer: a body of a declared length is
// charged whole before any of it is read, any other as it arrives, and bytes
// the sink drops (a body past its limit, multipart file parts) cost nothing.
// When a charge is refused, the sink refuses the rest of the body and the
// request is marked overBudget.
[[nodiscard]] std::unique_ptr<BodySink> makeBodySink(const Request& head,
                                                     MemoryBudget* budget = nullptr);

}  // namespace quorvo
