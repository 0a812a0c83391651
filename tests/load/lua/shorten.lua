-- POST / with a url-encoded form holding "url" alone, so that the service draws a random name
-- for every link. Every answer that is not 2xx or 3xx is an error; with a status argument, every
-- answer of another status is. 500 answers saying "database is locked" (SQLite) and "no free
-- database connection" (a PostgreSQL store whose connections all stayed busy) are also counted
-- apart.
--   wrk -s shorten.lua URL [-- STATUS]
package.path = debug.getinfo(1, "S").source:match("^@(.*/)") .. "?.lua;" .. package.path
local report = require("report")

local threads = {}
local post = nil
local expected = nil
locked = 0
no_connection = 0
unexpected = 0

function setup(thread)
  threads[#threads + 1] = thread
end

function init(args)
  expected = tonumber(args[1])
  post = wrk.format("POST", "/", {["Content-Type"] = "application/x-www-form-urlencoded"},
                    "url=https%3A%2F%2Fexample.com%2Fbench%2Farticle%3Fid%3D42")
end

function request()
  return post
end

function response(status, _, body)
  if expected and status ~= expected then unexpected = unexpected + 1 end
  if status == 500 and body then
    if body:find("database is locked", 1, true) then
      locked = locked + 1
    elseif body:find("no free database connection", 1, true) then
      no_connection = no_connection + 1
    end
  end
end

local function sum(name)
  local n = 0
  for _, t in ipairs(threads) do n = n + t:get(name) end
  return n
end

function done(summary, latency, _)
  -- With a status argument, the answers of another status include every non-2xx/3xx one.
  local refused = summary.errors.status
  if expected then refused = sum("unexpected") end
  report.emit(summary, latency, refused, {locked = sum("locked"),
                                          no_connection = sum("no_connection")})
end
