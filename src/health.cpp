// GET /-/health and GET /-/ready: whether the process answers at all, and whether it can serve.

#include "app.h"
#include "drain.h"

namespace quorvo {

// GET /-/health
Answer App::health(const Request&) const { return textAnswer(200, "ok"); }

// GET /-/ready
Answer App::ready(const Request&) const {
    if (draining()) {
        // The connection closes after this answer: the probe's client is told at once, even when
        // the stop began after its loop last looked at whether one had.
        Answer answer = textAnswer(503, "draining");
        answer.setHeader("Connection", "close");
        return answer;
    }
    auto ready = DB->ready();
    if (!ready) return textAnswer(503, "not ready: " + ready.error().text);
    return textAnswer(200, "ready");
}

}  // namespace quorvo
