-- wrk script of the "ranges" case: every request asks for 64 KiB at a random place of
-- the 100 MiB file, as a player that seeks does; "Connection: close" as in every case.
local size = 104857600
local length = 65536
math.randomseed(os.time())

request = function()
  local first = math.random(0, size - length)
  return wrk.format("GET", nil, {
    ["Range"] = "bytes=" .. first .. "-" .. (first + length - 1),
    ["Connection"] = "close",
  })
end
