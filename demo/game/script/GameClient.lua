-- The demo game client: shows what the launcher handed over, then ends the process.
local GameClient = {}

local function out(...)
  -- print goes through the launcher's log, which the package settings silence; write directly.
  io.stdout:write(table.concat({...}, " "), "\n")
end

local function count(t)
  local n = 0
  if type(t) == "table" then for _ in pairs(t) do n = n + 1 end end
  return n
end

function GameClient.start()
  out("== demo game client started ==")
  out("framework modules:", table.concat(framework_loaded or {}, ","))
  out("controller:", type(update) == "table" and update.name or "missing")
  out("BundleID:", tostring(BundleID), "AppVersion:", tostring(AppVersion))
  out("APPResVersion:", tostring(APPResVersion), "LOCALETYPE:", tostring(LOCALETYPE))
  out("DOWNLOAD_PATH:", tostring(DOWNLOAD_PATH))
  out("AREA_LIST:", AREA_LIST and ("present, " .. #AREA_LIST .. " items") or "absent")
  out("SDKCONFIG entries:", count(SDKCONFIG))
  local ok, StringUtil = pcall(require, "script.util.StringUtil")
  if ok then out("StringUtil.formatDuration(3725):", StringUtil.formatDuration(3725)) end
  -- The client started: a release on trial is good (FailedStartsBeforeRollback).
  out("markReady:", tostring(require("script.update.updater").markReady()))
  if os.getenv("DEMO_CLIENT_STAY") == nil then
    update:exit()
  end
end

return GameClient
