-- wrk script: uploads 4 KiB bodies, each under an id never used before
-- (thread number + per-thread counter + BENCH_TAG, so rounds do not collide).
-- BENCH_STYLE=cribwell sends POST /artifact?id=ID; BENCH_STYLE=nginx sends
-- PUT /up/ID. BENCH_CLOSE=1 asks for a connection per upload
-- ("Connection: close"): the headers given here replace wrk's -H ones.
local style = os.getenv("BENCH_STYLE") or "cribwell"
local tag = os.getenv("BENCH_TAG") or "r"
local size = tonumber(os.getenv("BENCH_BODY_BYTES") or "4096")
local body = string.rep("x", size)
local headers = { ["Content-Type"] = "application/octet-stream" }
if os.getenv("BENCH_CLOSE") == "1" then
  headers["Connection"] = "close"
end

local threads = {}
local next_thread = 0

function setup(thread)
  thread:set("thread_no", next_thread)
  next_thread = next_thread + 1
  table.insert(threads, thread)
end

local counter = 0

function request()
  counter = counter + 1
  local id = string.format("%s-t%d-%d", tag, thread_no, counter)
  if style == "nginx" then
    return wrk.format("PUT", "/up/" .. id, headers, body)
  end
  return wrk.format("POST", "/artifact?id=" .. id, headers, body)
end
