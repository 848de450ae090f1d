-- wrk script: GETs /artifact?id=small-N, N going round BENCH_IDS ids
-- (default 300), so that the front spreads the requests over its instances.
local count = tonumber(os.getenv("BENCH_IDS") or "300")
local n = 0

function request()
  n = n + 1
  return wrk.format("GET", "/artifact?id=small-" .. (n % count))
end
