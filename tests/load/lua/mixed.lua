-- Mixed load: a share of POST / (a url-encoded form with a URL unique to the
-- thread and its count), the rest GET of a random stored short link.
-- Arguments after "--": the number of stored links, their name prefix, the
-- percentage of POSTs, and the Unix time from which only GETs are sent (so
-- that no POST is in flight when wrk stops and every insert is acknowledged).
-- done() prints one line "RESULT key=value ..." for tests/load/mixed.py and soak.py.

local threads = {}

function setup(thread)
    table.insert(threads, thread)
    thread:set("id", #threads)
end

function init(args)
    links = tonumber(args[1] or "1000")
    prefix = args[2] or "l"
    share = tonumber(args[3] or "10")
    quietFrom = tonumber(args[4] or "0")
    posts = 0
    sent = 0
    created = 0
    redirects = 0
    locked = 0
    taken = 0
    server = 0
    other = 0
    math.randomseed(os.time() * 1000 + id)
end

function request()
    -- wrk calls request() once on the first thread's state to look at the
    -- request and then drops it; the first call of every thread is a GET, so
    -- that the count of POSTs sent is exact.
    if not primed then
        primed = true
        return wrk.format("GET", string.format("/%s%04d", prefix, math.random(0, links - 1)))
    end
    if math.random(100) <= share and (quietFrom == 0 or os.time() < quietFrom) then
        sent = sent + 1
        local body = string.format("url=https%%3A%%2F%%2Fmixed.example%%2F%d%%2F%d", id, sent)
        return wrk.format("POST", "/",
            {["Content-Type"] = "application/x-www-form-urlencoded"}, body)
    end
    return wrk.format("GET", string.format("/%s%04d", prefix, math.random(0, links - 1)))
end

function response(status, headers, body)
    if status == 302 then
        redirects = redirects + 1
    elseif status == 200 then
        created = created + 1
    elseif body and string.find(body, "database is locked", 1, true) then
        locked = locked + 1
    elseif status == 400 and body and string.find(body, "Short URL already exists", 1, true) then
        -- a random name that another row already has: answered as specified, nothing stored
        taken = taken + 1
    elseif status >= 500 then
        server = server + 1
    else
        other = other + 1
    end
end

function done(summary, latency, requests)
    local sum = {sent = 0, created = 0, redirects = 0, locked = 0, taken = 0, server = 0, other = 0}
    for _, t in ipairs(threads) do
        for k, _ in pairs(sum) do sum[k] = sum[k] + t:get(k) end
    end
    local e = summary.errors
    io.write(string.format(
        "RESULT requests=%d posts=%d created=%d redirects=%d locked=%d taken=%d server=%d other=%d " ..
        "connect=%d read=%d write=%d status=%d timeout=%d micros=%d p50us=%d p99us=%d maxus=%d\n",
        summary.requests, sum.sent, sum.created, sum.redirects, sum.locked, sum.taken, sum.server,
        sum.other,
        e.connect, e.read, e.write, e.status, e.timeout, summary.duration,
        latency:percentile(50), latency:percentile(99), latency.max))
end
