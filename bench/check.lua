-- wrk script for bench/web.sh: counts the responses, and those that are not
-- a page with a count on it (a status other than 200, no digit picture, a
-- failure's message or a server's error text), and prints
-- "checked RESPONSES BAD" when the run ends.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  responses = 0
  bad = 0
end

function response(status, headers, body)
  responses = responses + 1
  if status ~= 200 or not body:find("Count%-GIFs/%d%.Gif") or body:find("Failed")
      or body:find("error occurred") then
    bad = bad + 1
  end
end

function done(summary, latency, requests)
  local total, wrong = 0, 0
  for _, thread in ipairs(threads) do
    total = total + thread:get("responses")
    wrong = wrong + thread:get("bad")
  end
  io.write(string.format("checked %d %d\n", total, wrong))
end
