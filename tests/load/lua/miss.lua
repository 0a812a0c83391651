-- GET /<name> for names that no link has. With no argument every answer must be 404 with the body
-- "Short URL not found"; with a status argument (a reference server) that status alone counts.
--   wrk -s miss.lua URL [-- STATUS]
package.path = debug.getinfo(1, "S").source:match("^@(.*/)") .. "?.lua;" .. package.path
local report = require("report")

local threads = {}
local requests = {}
local expected = nil
unexpected = 0

function setup(thread)
  threads[#threads + 1] = thread
  thread:set("seed", #threads)
end

function init(args)
  expected = tonumber(args[1])
  math.randomseed(seed * 104729)
  for i = 0, 9999 do
    requests[i] = wrk.format("GET", string.format("/m%05d", i))
  end
end

function request()
  return requests[math.random(0, 9999)]
end

function response(status, _, body)
  if expected then
    if status ~= expected then unexpected = unexpected + 1 end
  elseif status ~= 404 or body ~= "Short URL not found" then
    unexpected = unexpected + 1
  end
end

function done(summary, latency, _)
  local refused = 0
  for _, t in ipairs(threads) do refused = refused + t:get("unexpected") end
  report.emit(summary, latency, refused, {})
end
