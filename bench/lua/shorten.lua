-- POST / with a url-encoded form holding "url" alone, so that the service draws a random name
-- for every link. Every answer that is not 2xx or 3xx is an error; 500 answers saying
-- "database is locked" are also counted apart.
--   wrk -s shorten.lua URL
package.path = debug.getinfo(1, "S").source:match("^@(.*/)") .. "?.lua;" .. package.path
local report = require("report")

local threads = {}
local post = nil
locked = 0

function setup(thread)
  threads[#threads + 1] = thread
end

function init(_)
  post = wrk.format("POST", "/", {["Content-Type"] = "application/x-www-form-urlencoded"},
                    "url=https%3A%2F%2Fexample.com%2Fbench%2Farticle%3Fid%3D42")
end

function request()
  return post
end

function response(status, _, body)
  if status == 500 and body and body:find("database is locked", 1, true) then
    locked = locked + 1
  end
end

function done(summary, latency, _)
  local n = 0
  for _, t in ipairs(threads) do n = n + t:get("locked") end
  report.emit(summary, latency, summary.errors.status, {locked = n})
end
