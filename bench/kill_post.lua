-- wrk script for the kill benchmark: posts results as bench/ingest_post.lua does and records
-- every answered name with the wall-clock time of its answer, one file per wrk thread
-- ("<folder>/answered-<thread>.txt", lines "<name> <milliseconds since 1970>").
local ffi = require("ffi")
ffi.cdef [[
  typedef struct { long tv_sec; long tv_nsec; } solbrane_timespec;
  int clock_gettime(int clock, solbrane_timespec *now);
]]
local now = ffi.new("solbrane_timespec")

local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end

function init(args)
  prefix = args[1] .. id .. "-"
  count = 0
  -- Written out when wrk exits, whatever became of the relay.
  answered = assert(io.open(args[2] .. "/answered-" .. id .. ".txt", "w"))
  headers = { ["Content-Type"] = "application/json" }
  for name, value in pairs(wrk.headers) do headers[name] = value end
end

local template = '{"name":"%s","last":"2023-11-14 09:05:00","timestampEpoch":%d,'
  .. '"status":"OK","location":"Paris North Gate","value":1234.5,"ttl":"30",'
  .. '"msg":"HTTP 200 OK: the home page answered with the expected title and content",'
  .. '"1.DNSLookup":"12.5","2.TCPConnTime":"20.1","3.TLSHandshake":"45.7",'
  .. '"4.ServerTime":"310.2","5.ResponseTime":"402.9",'
  .. '"extra":"padding that brings the body to the size of a typical result posted by a probe'
  .. ' with a few details about the page it checked and the steps it took"}'

function request()
  count = count + 1
  local body = string.format(template, prefix .. count, os.time() * 1000)
  return wrk.format("POST", "/solbrane/data2solbraneUrl", headers, body)
end

function response(status, headers, body)
  if status ~= 200 then return end
  ffi.C.clock_gettime(0, now) -- CLOCK_REALTIME
  -- The answer echoes the body, its quotes escaped: \"name\":\"<name>\"
  local name = body:match('\\"name\\":\\"([^\\]*)\\"')
  if name then
    answered:write(name, " ", tonumber(now.tv_sec) * 1000 + tonumber(now.tv_nsec) / 1e6, "\n")
  end
end
