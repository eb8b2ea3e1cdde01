local Battle = { version = 2 }
function Battle.rounds() return 5 end
return Battle
