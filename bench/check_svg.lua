-- wrk script for bench/fcgi.sh's image page (/hit-counter.svg): counts the
-- responses, and those that are not the counter's picture (a status other
-- than 200, a type other than image/svg+xml, no <svg> element whole, no
-- count in its <title>, not one embedded digit picture per digit of it, or
-- the failure picture's text), and keeps every count shown. When the run
-- ends it prints
--
--   checked RESPONSES BAD
--   shown DISTINCT REPEATED LOWEST HIGHEST
--
-- REPEATED: the responses that showed a count that another had shown
-- already; fcgi.sh checks that there are none and that the counts lie
-- within what the counter file went through.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  responses = 0
  bad = 0
  repeated = 0
  -- count shown -> true, this thread's
  shown = {}
end

-- The embedded pictures in `body`: its data: addresses of GIFs.
local function pictures_in(body)
  local count, from = 0, 1
  while true do
    local at = body:find("data:image/gif;base64,", from, true)
    if not at then return count end
    count = count + 1
    from = at + 22
  end
end

-- The count that `body` shows, or nil where it is not the counter's picture.
local function count_of(headers, body)
  local type = headers["Content-Type"] or headers["content-type"] or ""
  if not type:find("^image/svg%+xml") then return nil end
  if body:sub(1, 5) ~= "<svg " or body:sub(-6) ~= "</svg>" or body:find("<text", 1, true) then
    return nil
  end
  local text = body:match("<title>(%d+)</title>")
  if not text or pictures_in(body) ~= #text then return nil end
  return tonumber(text)
end

function response(status, headers, body)
  responses = responses + 1
  local count = status == 200 and count_of(headers, body)
  if not count then
    bad = bad + 1
  elseif shown[count] then
    repeated = repeated + 1
  else
    shown[count] = true
  end
end

function done(summary, latency, requests)
  local total, wrong, again = 0, 0, 0
  local all, distinct, lowest, highest = {}, 0, nil, nil
  for _, thread in ipairs(threads) do
    total = total + thread:get("responses")
    wrong = wrong + thread:get("bad")
    again = again + thread:get("repeated")
    for count in pairs(thread:get("shown")) do
      if all[count] then
        again = again + 1
      else
        all[count] = true
        distinct = distinct + 1
        if not lowest or count < lowest then lowest = count end
        if not highest or count > highest then highest = count end
      end
    end
  end
  io.write(string.format("checked %d %d\n", total, wrong))
  io.write(string.format("shown %d %d %d %d\n", distinct, again, lowest or 0, highest or 0))
end
