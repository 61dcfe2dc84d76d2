-- The cells of the base game's constructs, for each way they turn. content/constructs.lua builds
-- the constructs from here, and the player's script reads here where a construct would stand: a
-- loaded construct does not tell scripts its cells.
--
-- Each turn is a rotation and its cells { x, y, z, voxel identifier } relative to where the
-- construct is placed. A construct that does not turn has one. One turned with the compass has
-- four, in the order in which `get_variant` takes them: the quarter of the builder's yaw (rounded
-- to whole degrees, turned on by 45) near 0 (looking towards -z), 90 (-x), 180 (+z) and 270 (+x);
-- the Flip key takes the opposite quarter.

local COBBLESTONE = "Cobblestone:Kestrunia"

-- Two steps climbing away from the builder: the low step where it is placed, the high one a
-- cell further on.
local function stair(rotation, dx, dz)
    return { rotation = rotation, cells = { { 0, 0, 0, COBBLESTONE }, { dx, 0, dz, COBBLESTONE }, { dx, 1, dz, COBBLESTONE } } }
end

turns = {
    ["Planks:Kestrunia"] = { { rotation = voxel.ROT_UP, cells = { { 0, 0, 0, "Planks:Kestrunia" } } } },
    ["Lantern:Kestrunia"] = { { rotation = voxel.ROT_UP, cells = { { 0, 0, 0, "Lantern:Kestrunia" } } } },
    -- Two blocks stacked.
    ["CobblestoneWall:Kestrunia"] = {
        { rotation = voxel.ROT_UP, cells = { { 0, 0, 0, COBBLESTONE }, { 0, 1, 0, COBBLESTONE } } },
    },
    ["CobblestoneStair:Kestrunia"] = {
        stair(voxel.ROT_UP2, 0, -1), stair(voxel.ROT_UP1, -1, 0), stair(voxel.ROT_UP, 0, 1), stair(voxel.ROT_UP3, 1, 0),
    },
}

-- The quarter (0 to 3) that a compass construct takes for the yaw in degrees, as `get_variant`
-- chooses it: rounded half away from zero (not a number counts as 0), turned on by 45, cut into
-- quarters.
local function quarter(yaw, flipped)
    local degrees = 0
    if yaw == yaw then degrees = yaw >= 0 and math.floor(yaw + 0.5) or math.ceil(yaw - 0.5) end
    local q = math.floor(((degrees + 45) % 360) / 90)
    if flipped then q = (q + 2) % 4 end
    return q
end

-- The cells (offsets as VoxelLocation) that the construct fills when built with this heading and
-- flip, or nil when it is not one of these.
function cells_of(construct, heading, flipped)
    for id, list in pairs(turns) do
        if construct.identifier == ConstructIdentifier(id) then
            local turn = #list == 1 and list[1] or list[quarter(heading.x, flipped) + 1]
            local out = {}
            for i, c in ipairs(turn.cells) do out[i] = VoxelLocation(c[1], c[2], c[3]) end
            return out
        end
    end
    return nil
end
