-- Shared by the benchmark's load scripts: the one result line the harness reads (loadlib's
-- wrk_result), and the latency histogram that scripts keep per request class.
--
-- The line is "RESULT key=value ..." with the requests, the seconds, requests/s, wrk's p50 and
-- p99 in microseconds, the errors (connect, read, write and time-out failures, plus answers that
-- were not what the script expected) and any figures the script adds. Whole numbers are written
-- without a point, the others with three decimals.

local report = {}

local function number(v)
  if v == math.floor(v) and math.abs(v) < 2^53 then return string.format("%d", v) end
  return string.format("%.3f", v)
end

-- Buckets 1 % wide: latency t microseconds falls in floor(100 ln(1 + t)).
report.buckets = 2400

function report.bucket(us)
  local i = math.floor(100 * math.log(1 + us))
  if i >= report.buckets then i = report.buckets - 1 end
  return i
end

function report.percentile(hist, count, p)
  if count == 0 then return 0 end
  local want = math.floor(p / 100 * count)
  local seen = 0
  for i = 0, report.buckets - 1 do
    seen = seen + (hist[i] or 0)
    if seen > want then return math.exp((i + 0.5) / 100) - 1 end
  end
  return math.exp(report.buckets / 100) - 1
end

-- What every script prints at the end; `unexpected` counts answers the script refused and
-- `extra` holds further members.
function report.emit(summary, latency, unexpected, extra)
  local e = summary.errors
  local socket = e.connect + e.read + e.write + e.timeout
  local out = {
    requests = summary.requests,
    seconds = summary.duration / 1e6,
    rps = summary.requests / (summary.duration / 1e6),
    p50_us = latency:percentile(50),
    p99_us = latency:percentile(99),
    errors = socket + unexpected,
    socket_errors = socket,
    non_2xx_3xx = e.status,
  }
  for k, v in pairs(extra or {}) do out[k] = v end
  local pairs_out = {}
  for k, v in pairs(out) do pairs_out[#pairs_out + 1] = k .. "=" .. number(v) end
  table.sort(pairs_out)
  io.write("RESULT " .. table.concat(pairs_out, " ") .. "\n")
end

return report
