-- wrk script for the kill benchmark: posts the results of bench/ingest_post.lua and records
-- every answered name with the wall-clock time of its answer, one file per wrk thread
-- ("<folder>/answered-<thread>.txt", lines "<name> <milliseconds since 1970>").
-- Arguments: <tag> <folder>.
dofile("bench/ingest_post.lua")

local ffi = require("ffi")
ffi.cdef [[
  typedef struct { long tv_sec; long tv_nsec; } solbrane_timespec;
  int clock_gettime(int clock, solbrane_timespec *now);
]]
local now = ffi.new("solbrane_timespec")

local postInit = init
function init(args)
  postInit({ args[1] })
  -- Written out when wrk exits, whatever became of the relay.
  answered = assert(io.open(args[2] .. "/answered-" .. id .. ".txt", "w"))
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
