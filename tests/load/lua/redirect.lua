-- GET /<name> over the seeded names s00000 to s09999, chosen at random; every answer that is not
-- 2xx or 3xx is an error.
--   wrk -s redirect.lua URL -- NAMES
package.path = debug.getinfo(1, "S").source:match("^@(.*/)") .. "?.lua;" .. package.path
local report = require("report")

local threads = {}
local requests = {}
local count = 10000

function setup(thread)
  threads[#threads + 1] = thread
  thread:set("seed", #threads)
end

function init(args)
  count = tonumber(args[1] or "10000")
  math.randomseed(seed * 7919)
  for i = 0, count - 1 do
    requests[i] = wrk.format("GET", string.format("/s%05d", i))
  end
end

function request()
  return requests[math.random(0, count - 1)]
end

function done(summary, latency, _)
  report.emit(summary, latency, summary.errors.status, {})
end
