-- 90 % redirects (GET /<seeded name>) and 10 % shortenings (POST / with a url-encoded "url"),
-- drawn at random for every request. Each answer that is not 2xx or 3xx is an error, and 500
-- answers saying "database is locked" are also counted apart.
--
-- Run with as many threads as connections (wrk -tN -cN): each thread then has one connection,
-- whose requests go out one after another, so the time from request() to response() is the
-- latency of that one request, and redirects and shortenings get latency figures of their own.
--   wrk -t64 -c64 -s mixed_latency.lua URL
package.path = debug.getinfo(1, "S").source:match("^@(.*/)") .. "?.lua;" .. package.path
local report = require("report")
local ffi = require("ffi")

ffi.cdef [[
  typedef struct { long tv_sec; long tv_nsec; } qrv_timespec;
  int clock_gettime(int clock, qrv_timespec* out);
]]
local now_ts = ffi.new("qrv_timespec")
local function now_us()
  ffi.C.clock_gettime(1, now_ts)  -- CLOCK_MONOTONIC
  return tonumber(now_ts.tv_sec) * 1e6 + tonumber(now_ts.tv_nsec) / 1e3
end

local threads = {}
local gets = {}
local post = nil
local started = nil
local kind = nil

hist_get, hist_post = {}, {}
count_get, count_post = 0, 0
errors_get, errors_post = 0, 0
locked = 0

function setup(thread)
  threads[#threads + 1] = thread
  thread:set("seed", #threads)
end

function init(_)
  math.randomseed(seed * 15485863)
  for i = 0, 9999 do
    gets[i] = wrk.format("GET", string.format("/s%05d", i))
  end
  post = wrk.format("POST", "/", {["Content-Type"] = "application/x-www-form-urlencoded"},
                    "url=https%3A%2F%2Fexample.com%2Fbench%2Fmixed")
end

function request()
  started = now_us()
  if math.random() < 0.1 then
    kind = "post"
    return post
  end
  kind = "get"
  return gets[math.random(0, 9999)]
end

function response(status, _, body)
  if not started then return end
  local b = report.bucket(now_us() - started)
  local bad = status >= 400
  if kind == "post" then
    hist_post[b] = (hist_post[b] or 0) + 1
    count_post = count_post + 1
    if bad then errors_post = errors_post + 1 end
    if status == 500 and body and body:find("database is locked", 1, true) then
      locked = locked + 1
    end
  else
    hist_get[b] = (hist_get[b] or 0) + 1
    count_get = count_get + 1
    if bad then errors_get = errors_get + 1 end
  end
  started = nil
end

local function merged(name)
  local all = {}
  for _, t in ipairs(threads) do
    for i, n in pairs(t:get(name)) do all[i] = (all[i] or 0) + n end
  end
  return all
end

local function sum(name)
  local n = 0
  for _, t in ipairs(threads) do n = n + t:get(name) end
  return n
end

function done(summary, latency, _)
  local hg, hp = merged("hist_get"), merged("hist_post")
  local cg, cp = sum("count_get"), sum("count_post")
  report.emit(summary, latency, summary.errors.status, {
    redirects = cg,
    shortenings = cp,
    redirect_p50_us = report.percentile(hg, cg, 50),
    redirect_p99_us = report.percentile(hg, cg, 99),
    shorten_p50_us = report.percentile(hp, cp, 50),
    shorten_p99_us = report.percentile(hp, cp, 99),
    redirect_errors = sum("errors_get"),
    shorten_errors = sum("errors_post"),
    locked = sum("locked"),
  })
end
