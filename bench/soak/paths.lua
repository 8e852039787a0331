-- wrk's requests in the soak: the local API's read routes in turn.
local paths = { "/health", "/v1/show-packages", "/v1/show-state/5", "/v1/show-state/8" }
local next = 0

request = function()
  next = next % #paths + 1
  return wrk.format("GET", paths[next])
end
