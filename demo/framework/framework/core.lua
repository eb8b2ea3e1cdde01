-- Demo script framework, part 1 of 4: a tiny class helper the demo game client uses.
local core = {}
function core.class(name)
  local cls = { __cname = name }
  cls.__index = cls
  cls.new = function(...)
    local o = setmetatable({}, cls)
    if o.ctor then o:ctor(...) end
    return o
  end
  return cls
end
framework_loaded = { "core" }
return core
