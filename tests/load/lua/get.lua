-- The request given on wrk's command line (URL and -H headers), repeated; every answer that is
-- not 2xx or 3xx is an error.
package.path = debug.getinfo(1, "S").source:match("^@(.*/)") .. "?.lua;" .. package.path
local report = require("report")

function done(summary, latency, _)
  report.emit(summary, latency, summary.errors.status, {})
end
