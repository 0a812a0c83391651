-- Read path: GET of a random stored short link on every request.
-- Arguments after "--": the number of links and their name prefix
-- (names are the prefix and four decimal digits: l0000, l0001, ...).
-- done() prints one line "RESULT key=value ..." for tests/load/read.py.

local threads = {}

function setup(thread)
    table.insert(threads, thread)
    thread:set("id", #threads)
end

function init(args)
    links = tonumber(args[1] or "1000")
    prefix = args[2] or "l"
    responses = 0
    found = 0
    other = 0
    math.randomseed(os.time() * 1000 + id)
end

function request()
    return wrk.format("GET", string.format("/%s%04d", prefix, math.random(0, links - 1)))
end

function response(status, headers, body)
    responses = responses + 1
    if status == 302 then found = found + 1 else other = other + 1 end
end

function done(summary, latency, requests)
    local total, ok, bad = 0, 0, 0
    for _, t in ipairs(threads) do
        total = total + t:get("responses")
        ok = ok + t:get("found")
        bad = bad + t:get("other")
    end
    local e = summary.errors
    io.write(string.format(
        "RESULT requests=%d responses=%d status302=%d non302=%d connect=%d read=%d write=%d " ..
        "status=%d timeout=%d micros=%d p50us=%d p99us=%d maxus=%d\n",
        summary.requests, total, ok, bad, e.connect, e.read, e.write, e.status, e.timeout,
        summary.duration, latency:percentile(50), latency:percentile(99), latency.max))
end
