/*
 * Turns a parsed request into an answer: dispatch splits the target, matches the path in the table
 * of the request's method and passes the route to run, which answers at once or hands back a job
 * or coroutine for later. Router::hooks gives the server this dispatch and the body sinks, whose
 * finish leaves the body or form fields, the budget mark and the memory charge on the request. The
 * matched route and the request are held by reference in deferred work, so routes must be
 * registered before serving begins and left alone after.
 */
#include "http.h"

#include <algorithm>
#include <charconv>

#include "platform/body_buffers.h"
#include "platform/form.h"
#include "platform/url.h"

namespace quorvo {

namespace {

// With its closing slash the prefix does not cover "/static" itself, which can still match the
// parameter route as a short link.
constexpr std::string_view kStaticPrefix = "/static/";

Answer badRequest() {
    Answer answer = textAnswer(400, "400 Bad Request");
    answer.setHeader("Connection", "close");
    return answer;
}

// Splits the request target into the decoded path and the raw query. Origin
// form ("/path?query") and absolute form ("http://host/path?query", routed by
// its path alone) are taken; anything else, and a path with a bad escape, is
// refused.
bool readTarget(Request& req) {
    std::string_view target = req.target;
    // The asterisk form is kept as it stands; having no leading slash, it cannot match the
    // parameter route or the static prefix.
    if (target == "*") {
        req.path = "*";
        return true;
    }
    // Must come before target[0] is read.
    if (target.empty()) return false;
    if (target[0] != '/') {
        size_t scheme = target.find("://");
        // A scheme at position 0 means an empty one, as in "://host/a", and is refused like a
        // missing one.
        if (scheme == std::string_view::npos || scheme == 0) {
            // authority form: only CONNECT uses it, and no route takes it
            if (req.method != "CONNECT") return false;
            // An empty path fails the length checks in match, and dispatch makes no trailing-slash
            // redirect for CONNECT, so such a request normally ends as not found.
            req.path.clear();
            return true;
        }
        size_t slash = target.find_first_of("/?", scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        if (target[0] == '?') {
            req.hasQuery = true;
            req.rawQuery = std::string(target.substr(1));
            req.path = "/";
            return true;
        }
    }
    // The split comes before unescaping, so an escaped "%3F" stays part of the path and does not
    // start a query.
    size_t question = target.find('?');
    std::string_view rawPath = target.substr(0, question);
    if (question != std::string_view::npos) {
        req.hasQuery = true;
        req.rawQuery = std::string(target.substr(question + 1));
    }
    auto path = pathUnescape(rawPath);
    if (!path) return false;
    req.path = std::move(*path);
    return true;
}

// The target of a trailing-slash redirect: the decoded path, behind a cleaned
// "X-Forwarded-Prefix" if one came, with its trailing slash toggled, written
// as a path with the request's query. It is made from the path alone, so it
// can never name another host.
std::string trailingSlashTarget(const Request& req) {
    // Example: path "/list/" with the prefix "/app" is joined to "/app//list/", loses its last
    // slash and is then cleaned. Without a prefix, "/list/" becomes "/list" and "/list" becomes
    // "/list/".
    std::string p = req.path;
    std::string_view prefixHeader = req.header("X-Forwarded-Prefix");
    std::string prefix = cleanPath(prefixHeader);
    // A prefix that cleans to "." counts as no prefix.
    if (prefix != ".") {
        std::string safe;
        for (char c : prefix) {
            bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '/' || c == '-';
            // Dropping characters can bring two slashes together, so a slash is skipped when one
            // was just kept: "/a/%/b" gives "/a/b", not "/a//b".
            if (keep && !(c == '/' && !safe.empty() && safe.back() == '/')) safe += c;
        }
        p = safe + "/" + p;
    }
    std::string next = (p.size() > 1 && p.back() == '/') ? p.substr(0, p.size() - 1) : p + "/";
    // Noted before cleaning, since the cleaned path may have lost the slash that the toggle just
    // added; it is put back below.
    bool trailing = next.size() > 1 && next.back() == '/';
    std::string path = cleanPath(next.front() == '/' ? next : "/" + next);
    if (trailing && path.back() != '/') path += '/';
    std::string target = pathEscape(path);
    // The query goes back undecoded, and a bare "?" is kept because hasQuery is set even for an
    // empty query.
    if (req.hasQuery) target.append("?").append(req.rawQuery);
    return target;
}

// GET gets 301; every other method gets 307, which tells the client to repeat the same method and
// body at the new place. HEAD gets the content type without a body.
Answer trailingSlashRedirect(const Request& req) {
    int status = req.method == "GET" ? 301 : 307;
    std::string target = trailingSlashTarget(req);
    Answer answer;
    answer.status = status;
    answer.setHeader("Location", locationValue(target));
    if (req.method == "GET" || req.method == "HEAD")
        answer.setHeader("Content-Type", "text/html; charset=utf-8");
    if (req.method == "GET")
        answer.body = "<a href=\"" + htmlEscapeBasic(target) + "\">" +
                      std::string(reasonPhrase(status)) + "</a>.\n\n";
    return answer;
}

}  // namespace

// ---------------------------------------------------------------------------
// Routes and matching

void Router::handle(std::string_view method, std::string path, Handler handler, Blocking blocking,
                    AnswerForm form) {
    // Creates the method's table on first use. Registering the same method and path again replaces
    // the earlier route.
    auto& table = methods_[std::string(method)];
    // Built before the next statement moves the path away.
    std::string name = std::string(method) + " " + path;
    table.fixed[std::move(path)] = Route{std::move(handler), blocking, {}, form, std::move(name)};
}

// Each method table has one slot for this route, so a later call, here or in
// handleShortURLAwaiting, replaces the earlier route.
void Router::handleShortURL(Handler handler, Blocking blocking, RememberedHandler remembered) {
    methods_["GET"].shortURL = Route{std::move(handler), blocking, std::move(remembered),
                                     AnswerForm::Text, "GET /:shortURL"};
}

// Leaves the plain handler empty. That works because run looks at the awaiting handler before it
// would call the plain one.
void Router::handleAwaiting(std::string_view method, std::string path, AwaitingHandler handler,
                            AnswerForm form) {
    auto& table = methods_[std::string(method)];
    std::string name = std::string(method) + " " + path;
    table.fixed[std::move(path)] =
        Route{{}, Blocking::No, {}, form, std::move(name), std::move(handler)};
}

void Router::handleShortURLAwaiting(AwaitingHandler handler, RememberedHandler remembered) {
    methods_["GET"].shortURL = Route{{},
                                     Blocking::No,
                                     std::move(remembered),
                                     AnswerForm::Text,
                                     "GET /:shortURL",
                                     std::move(handler)};
}

// Inserts before the first shorter prefix, which keeps the list longest first: "/qr/x/" goes ahead
// of "/qr/". A prefix of equal length goes behind those already there, so when one prefix is
// registered twice the first keeps winning, unlike fixed paths, where the last does.
void Router::handlePrefix(std::string_view method, std::string prefix, Handler handler,
                          Blocking blocking, AnswerForm form) {
    auto& prefixes = methods_[std::string(method)].prefixes;
    auto at = std::find_if(prefixes.begin(), prefixes.end(),
                           [&prefix](const auto& p) { return p.first.size() < prefix.size(); });
    std::string name = std::string(method) + " " + prefix + "*";
    prefixes.emplace(at, std::move(prefix),
                     Route{std::move(handler), blocking, {}, form, std::move(name)});
}

void Router::mountStatic(StaticTree tree) {
    // std::function needs a copyable target, so the handler holds the tree through a shared
    // pointer and its copies share one tree.
    auto shared = std::make_shared<const StaticTree>(std::move(tree));
    staticRoute_ = Route{[shared](const Request& req) { return serveStatic(*shared, req); },
                         Blocking::No,
                         {},
                         AnswerForm::Text,
                         "static"};
    // One route serves both methods; the flag in each table is what lets match reach it.
    methods_["GET"].statics = true;
    methods_["HEAD"].statics = true;
}

// The result points into the route tables, or is null when nothing matches. With a null req it
// only probes and writes nothing, as dispatch needs when it tries the other spelling of a path.
const Router::Route* Router::match(const MethodTable& table, std::string_view path,
                                   Request* req) const {
    // Fixed paths come before the parameter route.
    if (auto it = table.fixed.find(path); it != table.fixed.end()) return &it->second;
    if (table.statics && staticRoute_ && path.starts_with(kStaticPrefix)) return &*staticRoute_;
    // The list is longest first, so the first hit is the most specific. A path equal to the prefix
    // is no match, because nothing would be left for pathTail.
    for (const auto& [prefix, route] : table.prefixes) {
        if (path.size() > prefix.size() && path.starts_with(prefix)) {
            if (req) req->pathTail = std::string(path.substr(prefix.size()));
            return &route;
        }
    }
    // "/abc" gives "abc"; "/", "/abc/" and "/a/b" fall through, and dispatch may then redirect
    // "/abc/" to "/abc".
    if (table.shortURL && path.size() > 1 && path[0] == '/' &&
        path.find('/', 1) == std::string_view::npos) {
        if (req) req->shortURL = std::string(path.substr(1));
        return &*table.shortURL;
    }
    return nullptr;
}

// Fills one of three parts of the Dispatch: a finished answer, a blocking job or an awaiting
// coroutine. The last two keep references to the route and the request and run after this returns,
// so both must outlive them; a route local to the caller must be one that is answered at once.
Dispatch Router::run(const Route& route, Request& req) const {
    req.route = route.name;
    Dispatch dispatched;
    if (route.remembered) {
        // Through the filters like any handler, so that a failure in it is answered 500; only
        // when nothing is remembered does the handler run.
        bool remembered = true;
        // The wrapper can return only an Answer, so "nothing remembered" travels out through the
        // flag. If the lookup throws, the flag stays true, and the wrapper's error answer is
        // final: the handler does not run after it.
        const Handler rememberedAnswer = [&route, &remembered](const Request& r) {
            std::optional<Answer> answer = route.remembered(r);
            if (answer) return std::move(*answer);
            remembered = false;
            return Answer{};
        };
        // When the flag came back false, this answer is a placeholder and is dropped.
        Answer answer = wrapper_ ? wrapper_(rememberedAnswer, req) : rememberedAnswer(req);
        if (remembered) {
            dispatched.answer = std::move(answer);
            return dispatched;
        }
    }
    // Checked before the blocking mode, which awaiting routes leave at No.
    if (route.awaiting) {
        dispatched.awaiting = [this, &route, &req] { return awaitAnswer(route, req); };
    } else if (route.blocking == Blocking::Yes) {
        dispatched.job = [this, &route, &req] {
            return wrapper_ ? wrapper_(route.handler, req) : route.handler(req);
        };
    } else {
        dispatched.answer = wrapper_ ? wrapper_(route.handler, req) : route.handler(req);
    }
    return dispatched;
}

// The awaiting handler's answer, passed through the request filters like any handler's: the
// wrapper runs around the handler's outcome, its answer or what escaped it, rethrown as it was
// thrown, which the wrapper answers like a failure of any other handler.
OnLoop<Answer> Router::awaitAnswer(const Route& route, const Request& req) const {
    // The wrapper takes an ordinary handler and cannot await, so the coroutine finishes first and
    // its outcome is replayed inside the wrapper. The parameters are references, which the
    // coroutine does not copy: both must live until it completes.
    Answer answer;
    std::exception_ptr escaped;
    try {
        answer = co_await route.awaiting(req);
    } catch (...) {
        // Kept for later, since only inside the wrapper can the failure become an answer.
        escaped = std::current_exception();
    }
    const Handler outcome = [&answer, &escaped](const Request&) -> Answer {
        if (escaped) std::rethrow_exception(escaped);
        // Moves the answer out, so the wrapper may call this handler once; a second call would
        // return a moved-from answer.
        return std::move(answer);
    };
    co_return wrapper_ ? wrapper_(outcome, req) : outcome(req);
}

// A target that cannot be read and a trailing-slash redirect are answered without the wrapper and
// with report off; routed, busy and not-found requests go through run.
Dispatch Router::dispatch(Request& req) const {
    if (!readTarget(req)) {
        Dispatch refused;
        refused.answer = badRequest();
        refused.report = false;
        req.route = "bad request";
        return refused;
    }

    // 1. The table of the request's method; 2. fixed paths, then /:shortURL. A request whose
    // body was refused for the memory budget is answered busy, in its route's form.
    auto it = methods_.find(req.method);
    // A method without a table leaves this null and ends as not found; there is no separate answer
    // for a method that is not allowed.
    const MethodTable* table = it == methods_.end() ? nullptr : &it->second;
    const Route* route = table ? match(*table, req.path, &req) : nullptr;
    // Comes after matching because the refusal needs the route's form, and before the redirect and
    // not-found cases, so an unknown path over budget gets the 503 in text form.
    if (req.overBudget) {
        const AnswerForm form = route ? route->form : AnswerForm::Text;
        // A local route is enough here: it neither blocks nor awaits, so run has finished with it
        // before it goes out of scope.
        const Route busy{
            [form](const Request&) { return busyAnswer(form); }, Blocking::No, {}, form, {}};
        Dispatch refused = run(busy, req);
        // Replaces the empty name that run took from the local route, so that the request is
        // reported under the route it asked for.
        req.route = route ? std::string_view(route->name) : std::string_view("not found");
        return refused;
    }
    if (route) return run(*route, req);

    // 3. A path that only a trailing slash keeps from a route is redirected,
    // outside the request filters; every other path is not found.
    if (table && req.method != "CONNECT" && req.path != "/" && !req.path.empty()) {
        const std::string& p = req.path;
        // The other spelling of the path: "/abc/" tries "/abc", and "/abc" tries "/abc/".
        std::string other = p.back() == '/' ? p.substr(0, p.size() - 1) : p + "/";
        // Null keeps the probe from filling shortURL or pathTail on a request that is not routed.
        if (match(*table, other, nullptr)) {
            Dispatch redirected;
            redirected.answer = trailingSlashRedirect(req);
            redirected.report = false;
            req.route = "trailing slash";
            return redirected;
        }
    }
    // Static, so that the name run puts on the request comes from a route that outlives this call.
    static const Route kNotFound{[](const Request&) { return notFoundAnswer(); },
                                 Blocking::No,
                                 {},
                                 AnswerForm::Text,
                                 "not found"};
    return run(kNotFound, req);
}

// The front's own four names are listed even when no static tree is mounted, and "static" comes
// once although two method tables use it.
std::vector<std::string> Router::routeNames() const {
    std::vector<std::string> names;
    for (const auto& [method, table] : methods_) {
        for (const auto& [path, route] : table.fixed) names.push_back(route.name);
        for (const auto& [prefix, route] : table.prefixes) names.push_back(route.name);
        if (table.shortURL) names.push_back(table.shortURL->name);
    }
    for (const char* own : {"static", "not found", "trailing slash", "bad request"})
        names.emplace_back(own);
    return names;
}

// The hooks hold this router by pointer, so it must stay in place for as long as they are used.
// The budget is copied now, and a later setMemoryBudget does not reach them; the observer and
// wrapper are looked up at each call.
ServerHooks Router::hooks() const {
    ServerHooks hooks;
    hooks.bodySink = [budget = budget_](const Request& head) {
        return makeBodySink(head, budget.get());
    };
    hooks.budget = budget_;
    hooks.dispatch = [this](Request& req) { return dispatch(req); };
    hooks.finished = [this](const Request& req, const Answer& answer,
                            std::chrono::nanoseconds elapsed,
                            const std::vector<std::string>& failures) {
        if (observer_) observer_(req, answer, elapsed, failures);
    };
    return hooks;
}

// ---------------------------------------------------------------------------
// Answer forms

Answer jsonAnswer(int status, const JsonMembers& members) {
    Answer answer;
    answer.status = status;
    answer.addHeader("Content-Type", "application/json; charset=utf-8");
    answer.body = writeJsonObject(members);
    return answer;
}

Answer textAnswer(int status, std::string_view text) {
    Answer answer;
    answer.status = status;
    answer.addHeader("Content-Type", "text/plain; charset=utf-8");
    answer.body = std::string(text);
    return answer;
}

Answer htmlAnswerToFill(int status) {
    Answer answer;
    answer.status = status;
    answer.addHeader("Content-Type", "text/html; charset=utf-8");
    answer.body = takeBodyBuffer();  // a page may be large: memory that is already mapped
    return answer;
}

void renderInto(Answer& answer, const TemplateSet& templates, std::string_view name,
                const Value& data) {
    if (auto rendered = templates.render(name, data, answer.body); !rendered)
        answer.failures.push_back(rendered.error().text);
}

Answer htmlAnswer(const TemplateSet& templates, int status, std::string_view name,
                  const Value& data) {
    Answer answer = htmlAnswerToFill(status);
    renderInto(answer, templates, name, data);
    return answer;
}

// The link in the body is made from the resolved target, HTML-escaped, while the header takes the
// same target through locationValue.
Answer redirectAnswer(const Request& req, int status, std::string_view target) {
    std::string resolved = resolveRedirectTarget(target, req.path);
    Answer answer;
    answer.status = status;
    answer.headers.reserve(2);
    answer.addHeader("Location", locationValue(resolved));
    if (req.method == "GET" || req.method == "HEAD")
        answer.addHeader("Content-Type", "text/html; charset=utf-8");
    if (req.method == "GET") {
        // The fixed markup takes 18 bytes and "Found" 5, so 32 spare bytes cover a 302. A longer
        // phrase or an escaped target just makes the string grow.
        answer.body.reserve(resolved.size() + 32);
        answer.body.append("<a href=\"")
            .append(htmlEscapeBasic(resolved))
            .append("\">")
            .append(reasonPhrase(status))
            .append("</a>.\n\n");
    }
    return answer;
}

// Built by hand because textAnswer would add a charset to the content type.
Answer notFoundAnswer() {
    Answer answer;
    answer.status = 404;
    answer.addHeader("Content-Type", "text/plain");
    answer.body = "404 page not found";
    return answer;
}

Answer busyAnswer(AnswerForm form) {
    Answer answer = form == AnswerForm::Json ? jsonAnswer(503, {{"error", "Server busy"}})
                                             : textAnswer(503, "Server busy");
    answer.setHeader("Retry-After", "5");
    answer.setHeader("Connection", "close");
    return answer;
}

// A status not listed gives the empty text, which would leave the link of a redirect body without
// words; add the phrase here before redirecting with a new status.
std::string_view reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 416:
            return "Requested Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "";
    }
}

// ---------------------------------------------------------------------------
// Request reading

std::string formField(const Request& req, std::string_view name) {
    // The flag is set for a url-encoded body kept whole; otherwise the fields are those of the
    // multipart reader. A form past the size limit therefore reads as empty fields, not as an
    // error, and a missing field looks the same as an empty one.
    if (req.formInBody) return urlEncodedField(req.body, name).value_or(std::string());
    return std::string(firstValue(req.form, name));
}

std::string queryField(const Request& req, std::string_view name) {
    if (!req.hasQuery) return {};
    // Parses the whole query on each call. The value is copied into a string before the parsed
    // query, a temporary, is destroyed.
    return std::string(firstValue(parseQuery(req.rawQuery), name));
}

// The truncation check must come first: the sink has emptied a body that grew too long, and
// without it the caller would get a parse result for an empty text.
Result<void> readJsonBody(const Request& req, std::span<const JsonTextField> fields) {
    if (req.bodyTruncated) return Failure{"request body too large"};
    return readJsonRecord(req.body, fields);
}

namespace {

// With another method a url-encoded body is still kept as raw bytes but is not offered as form
// fields.
bool hasFormMethod(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

// Keeps a url-encoded body, or any body kept for JSON reading, up to a limit;
// past it, only the fact that more came. A body of a declared length past the
// limit is known to be dropped and keeps nothing from the start; one within it
// is charged whole at once, any other as its bytes come.
class KeepingSink final : public BodySink {
public:
    KeepingSink(size_t limit, bool urlEncoded, MemoryCharge charge,
                std::optional<uint64_t> declared)
        : limit_(limit), urlEncoded_(urlEncoded), charge_(std::move(charge)) {
        // A declared length equal to the limit is still accepted. The charge comes before the
        // reservation, so no memory is taken for a body the budget refuses.
        if (!declared) return;
        if (*declared > limit_) {
            truncated_ = true;
        } else if (!charge_.grow(*declared)) {
            refused_ = true;
        } else {
            body_.reserve(*declared);
        }
    }
    // Truncated and refused are both final, and later chunks are ignored. They end differently: a
    // truncated request still reaches its handler, a refused one is answered busy.
    void feed(std::string_view chunk) override {
        if (truncated_ || refused_) return;
        const size_t want = body_.size() + chunk.size();
        if (want > limit_) {
            truncated_ = true;
            drop();
            return;
        }
        // Charges just the part not yet covered: with 60 bytes held and charged, a chunk of 40
        // grows the charge by 40, while a body charged whole from its declared length grows
        // nothing here.
        if (want > charge_.bytes() && !charge_.grow(want - charge_.bytes())) {
            refused_ = true;
            drop();
            return;
        }
        body_.append(chunk);
    }
    [[nodiscard]] bool refused() const override { return refused_; }
    // Hands over the body together with its charge, so the bytes stay counted for as long as the
    // request holds them. The sink is spent afterwards.
    void finish(Request& req) override {
        req.bodyTruncated = truncated_;
        req.overBudget = refused_;
        req.formInBody = urlEncoded_ && !truncated_ && !refused_;
        req.body = std::move(body_);
        req.bodyCharge = std::make_shared<const MemoryCharge>(std::move(charge_));
    }

private:
    void drop() {
        // A fresh string gives the memory back; clear() could keep the capacity while the charge
        // falls to 0.
        body_ = std::string();
        charge_.shrinkTo(0);
    }

    size_t limit_;
    bool urlEncoded_;
    // Covers at least body_.size() bytes at all times, since it grows before each append.
    MemoryCharge charge_;
    bool truncated_ = false;
    bool refused_ = false;
    std::string body_;
};

// Reads a multipart body as it streams by; its text fields become the form,
// or no fields at all when the body cannot be read to its end. Each chunk is
// charged before the reader takes it, and what the reader did not keep of it
// is given back at once.
class MultipartSink final : public BodySink {
public:
    MultipartSink(std::string boundary, MemoryCharge charge)
        : reader_(std::in_place, std::move(boundary)), charge_(std::move(charge)) {}
    // Example: with 100 bytes held, a chunk of 4096 raises the charge to 4196 while the reader
    // works; if the reader then holds 130, the charge falls to 130.
    void feed(std::string_view chunk) override {
        if (!reader_) return;
        if (!charge_.grow(chunk.size())) {
            // An empty reader_ is the mark of refusal that refused() and finish() look at;
            // resetting it also frees the fields read so far.
            reader_.reset();
            charge_.shrinkTo(0);
            return;
        }
        reader_->feed(chunk);
        charge_.shrinkTo(reader_->heldBytes());
    }
    [[nodiscard]] bool refused() const override { return !reader_; }
    void finish(Request& req) override {
        if (!reader_) {
            req.overBudget = true;
            return;
        }
        auto fields = reader_->finish();
        // A body that cannot be read to its end is no error here: the form is left as it was, and
        // handlers see missing fields.
        if (fields) req.form = std::move(*fields);
        req.bodyCharge = std::make_shared<const MemoryCharge>(std::move(charge_));
    }

private:
    // Empty once the budget has refused a chunk.
    std::optional<MultipartReader> reader_;
    MemoryCharge charge_;
};

// A multipart body without a usable boundary: read and dropped, no fields.
class DroppingSink final : public BodySink {
public:
    void feed(std::string_view) override {}
    void finish(Request&) override {}
};

// The body length the head declares, if it declares one.
std::optional<uint64_t> declaredLength(const Request& head) {
    // Gives nothing for a missing, malformed or overflowing length; the sink then charges the body
    // as it arrives.
    std::string_view text = head.header("Content-Length");
    if (text.empty()) return std::nullopt;
    uint64_t length = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    // The whole text must be digits: "12, 12" stops at the comma and counts as undeclared.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return length;
}

}  // namespace

// Multipart is recognised for every method, url-encoded forms for three. All other types, and a
// missing one, go to the keeping sink under the same limit, so that readJsonBody can read them
// whatever type the client named.
std::unique_ptr<BodySink> makeBodySink(const Request& head, MemoryBudget* budget) {
    std::string_view contentType = head.header("Content-Type");
    std::string type = mediaType(contentType);
    MemoryCharge charge(budget, head.peerAddress);
    if (type == "multipart/form-data") {
        auto boundary = mediaTypeParameter(contentType, "boundary");
        if (!boundary || boundary->empty()) return std::make_unique<DroppingSink>();
        return std::make_unique<MultipartSink>(std::move(*boundary), std::move(charge));
    }
    bool urlEncoded = type == "application/x-www-form-urlencoded" && hasFormMethod(head.method);
    return std::make_unique<KeepingSink>(kMaxUrlEncodedBody, urlEncoded, std::move(charge),
                                         declaredLength(head));
}

}  // namespace quorvo
