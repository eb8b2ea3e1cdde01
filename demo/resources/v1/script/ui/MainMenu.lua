-- Demo resource: a script file the mirror serves compressed and the launcher stores inflated.
local MainMenu = {}
function MainMenu.title() return "主選單" end
return MainMenu
