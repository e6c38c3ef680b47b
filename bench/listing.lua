-- Lists one patient's appointments with that patient's token.
local token = io.open(os.getenv("BENCH_LIST_TOKEN_FILE") or "bench/results/list_token.txt"):read("*l")
wrk.headers["Authorization"] = "Bearer " .. token

function request()
  return wrk.format("GET", "/appointments")
end
