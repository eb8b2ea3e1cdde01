local Battle = { version = 1 }
function Battle.rounds() return 3 end
return Battle
