-- Books a fresh instant on every request, spreading connections over the patients' tokens
-- (tokens.txt, one per line), so no booking clashes and each patient's list stays short.
local tokens = {}
for line in io.lines(os.getenv("BENCH_TOKENS") or "bench/results/tokens.txt") do
  tokens[#tokens + 1] = line
end
local counter = 0
local nextThread = 0
-- Set per thread by setup() as a global of that thread's Lua state; a local here would hide it.
threadId = 0

function setup(thread)
  thread:set("threadId", nextThread)
  nextThread = nextThread + 1
end

function request()
  counter = counter + 1
  local token = tokens[(threadId * 7919 + counter) % #tokens + 1]
  -- Seconds after 2030-01-01 unique per thread and request.
  local offset = threadId * 100000000 + counter
  local body = string.format('{"date_time":"%s"}', os.date("!%Y-%m-%dT%H:%M:%SZ", 1893456000 + offset))
  return wrk.format("POST", "/appointments",
    { ["Authorization"] = "Bearer " .. token, ["Content-Type"] = "application/json" }, body)
end

function response(status)
  if status ~= 201 then
    errors = (errors or 0) + 1
  end
end
