function test_one() assert(inventory.count() == 1) end
function test_two() host.wait(2); assert(ticks >= 2) end
