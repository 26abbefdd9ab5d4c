-- wrk script: POST /solbrane/data2solbraneUrl with a result of about 600 bytes, each under a
-- name of its own ("<tag><thread>-<n>"), so that the store must keep every one of them.
-- Arguments: the tag, the path, optionally a number of names per thread to cycle through, as
-- probes repeat their checks (the time stamp then moves on a millisecond a post, so that no two
-- posts of one name carry the same time), and optionally a body size in bytes (a "msg" of plain
-- text grown until the body is about that size, as a probe's page excerpt would).
local threads = 0

local template = '{"name":"%s","last":"2023-11-14 09:05:00","timestampEpoch":%d,'
  .. '"status":"OK","location":"Paris North Gate","value":1234.5,"ttl":"30",'
  .. '"msg":"%s",'
  .. '"1.DNSLookup":"12.5","2.TCPConnTime":"20.1","3.TLSHandshake":"45.7",'
  .. '"4.ServerTime":"310.2","5.ResponseTime":"402.9",'
  .. '"extra":"padding that brings the body to the size of a typical result posted by a probe'
  .. ' with a few details about the page it checked and the steps it took"}'

function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end

function init(args)
  prefix = (args[1] or "r") .. id .. "-"
  count = 0
  path = args[2] or "/solbrane/data2solbraneUrl"
  names = tonumber(args[3] or "0")
  local bytes = tonumber(args[4] or "0")
  local words = "the page answered with the expected title, its links and its images; "
  msg = "HTTP 200 OK: the home page answered with the expected title and content"
  if bytes > #template + #msg then
    local length = bytes - #template
    msg = (msg .. " " .. string.rep(words, math.floor(length / #words) + 1)):sub(1, length)
  end
  started = os.time() * 1000
  -- wrk.format() sends only the headers it is given: carry the command line's over.
  headers = { ["Content-Type"] = "application/json" }
  for name, value in pairs(wrk.headers) do headers[name] = value end
end

function request()
  count = count + 1
  local body
  if names > 0 then
    body = string.format(template, prefix .. (count % names), started + count, msg)
  else
    body = string.format(template, prefix .. count, os.time() * 1000, msg)
  end
  return wrk.format("POST", path, headers, body)
end
