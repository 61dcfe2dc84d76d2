#!/usr/bin/env python3
"""Makes the base mod's models: player.glb and dropped_item.glb.

    python3 mods/kestrunia/assets/models/make_models.py

player.glb: a box figure 1.8 m tall, facing +Z, feet at y = 0, authored in pixels of its 64x64 skin
(the root node "Player" scales pixels to metres). Nodes: Player > Body > Head, RightArm, LeftArm, and
Player > RightLeg, LeftLeg. Every part has the material "Skin" (no texture of its own: scripts draw it
with a ModelMaterial override named "Skin" whose albedo is the player's skin).

Skin layout (pixels, top-left origin): each part is a box of width w, height h and depth d unfolded
as a cross occupying (2d + 2w) x (d + h) from its corner (u, v):
    top      (u + d,       v,     w x d)    bottom (u + d + w, v, w x d)
    right side of the figure (-X)  (u,           v + d, d x h)
    front    (u + d,       v + d, w x h)
    left side of the figure (+X)   (u + d + w,   v + d, d x h)
    back     (u + 2d + w,  v + d, w x h)
Parts: Head 8x8x8 at (0, 0); Body 8x12x4 at (32, 0); RightArm 4x12x4 at (0, 16); LeftArm at (16, 16);
RightLeg 4x12x4 at (32, 16); LeftLeg at (48, 16). Rows 32 to 63 are free.

Animations ("Idle" 2 s, "Walk" 1 s) end where they start, so they loop by passing the time modulo
the length. Every animated node also carries its resting translation as a one-key track: a blend
replaces a node's whole transform.

dropped_item.glb: a 0.25 m cube "Item" whose six faces each show the whole texture, material "Item"
(drawn with the item's icon as albedo), and the animation "Spin" (4 s): a turn about Y and a bob.
"""
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "scripts"))
from glb_writer import Glb, axis_angle, box_mesh, channel_track  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PIXEL = 1.8 / 32  # metres per skin pixel


def net(u, v, w, h, d):
    """Face rectangles of a box unfolded at (u, v) of the 64x64 skin, in texture coordinates."""
    def rect(x, y, rw, rh):
        return (x / 64, y / 64, (x + rw) / 64, (y + rh) / 64)

    return {"top": rect(u + d, v, w, d), "bottom": rect(u + d + w, v, w, d),
            "left": rect(u, v + d, d, h), "front": rect(u + d, v + d, w, h),
            "right": rect(u + d + w, v + d, d, h), "back": rect(u + 2 * d + w, v + d, w, h)}


def player():
    glb = Glb()
    skin = glb.add("materials", {"name": "Skin"})

    def part(name, lo, hi, uv):
        w, h, d = hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]
        return box_mesh(glb, name, lo, hi, net(uv[0], uv[1], w, h, d), skin)

    # Nodes in pixels, each at its pivot: hips, neck, shoulders.
    pivots = {"Body": (0, 12, 0), "Head": (0, 12, 0), "RightArm": (-6, 10, 0), "LeftArm": (6, 10, 0),
              "RightLeg": (-2, 12, 0), "LeftLeg": (2, 12, 0)}
    meshes = {
        "Body": part("Body", (-4, 0, -2), (4, 12, 2), (32, 0)),
        "Head": part("Head", (-4, 0, -4), (4, 8, 4), (0, 0)),
        "RightArm": part("RightArm", (-2, -10, -2), (2, 2, 2), (0, 16)),
        "LeftArm": part("LeftArm", (-2, -10, -2), (2, 2, 2), (16, 16)),
        "RightLeg": part("RightLeg", (-2, -12, -2), (2, 0, 2), (32, 16)),
        "LeftLeg": part("LeftLeg", (-2, -12, -2), (2, 0, 2), (48, 16)),
    }
    order = ["Player", "Body", "Head", "RightArm", "LeftArm", "RightLeg", "LeftLeg"]
    index = {name: i for i, name in enumerate(order)}
    glb.add("nodes", {"name": "Player", "scale": [PIXEL] * 3,
                      "children": [index["Body"], index["RightLeg"], index["LeftLeg"]]})
    for name in order[1:]:
        node = {"name": name, "translation": list(pivots[name]), "mesh": meshes[name]}
        if name == "Body":
            node["children"] = [index["Head"], index["RightArm"], index["LeftArm"]]
        glb.add("nodes", node)
    glb.add("scenes", {"nodes": [0]})
    glb.doc["scene"] = 0

    def animation(name, times, turns):
        """`turns` maps a node to (axis, degrees per key)."""
        anim = {"name": name, "samplers": [], "channels": []}
        for node, (axis, degrees) in turns.items():
            channel_track(glb, anim, index[node], "translation", [0.0], [pivots[node]], "STEP")
            channel_track(glb, anim, index[node], "rotation", times, [axis_angle(axis, a) for a in degrees])
        glb.add("animations", anim)

    x, y, z = (1, 0, 0), (0, 1, 0), (0, 0, 1)
    animation("Idle", [0.0, 1.0, 2.0], {
        "Head": (y, [0, 6, 0]),
        "RightArm": (z, [0, -3, 0]),
        "LeftArm": (z, [0, 3, 0]),
    })
    swing = [0, -30, 0, 30, 0]  # a turn about -X swings a hanging limb forward (+Z)
    animation("Walk", [0.0, 0.25, 0.5, 0.75, 1.0], {
        "RightLeg": (x, swing),
        "LeftLeg": (x, [-a for a in swing]),
        "RightArm": (x, [-a for a in swing]),
        "LeftArm": (x, swing),
    })
    return glb


def dropped_item():
    glb = Glb()
    material = glb.add("materials", {"name": "Item", "doubleSided": False})
    half = 0.125
    whole = (0.0, 0.0, 1.0, 1.0)
    cube = box_mesh(glb, "Item", (-half, -half, -half), (half, half, half),
                    {f: whole for f in ("front", "back", "right", "left", "top", "bottom")}, material)
    glb.add("nodes", {"name": "Item", "translation": [0, half, 0], "mesh": cube})
    glb.add("scenes", {"nodes": [0]})
    glb.doc["scene"] = 0
    spin = {"name": "Spin", "samplers": [], "channels": []}
    times = [0.0, 1.0, 2.0, 3.0, 4.0]
    channel_track(glb, spin, 0, "rotation", times, [axis_angle((0, 1, 0), 90 * k) for k in range(5)])
    channel_track(glb, spin, 0, "translation", times,
                  [(0, half + (0.0625 if k % 2 else 0.0), 0) for k in range(5)])
    glb.add("animations", spin)
    return glb


def main():
    for name, glb in (("player.glb", player()), ("dropped_item.glb", dropped_item())):
        path = os.path.join(HERE, name)
        with open(path, "wb") as f:
            f.write(glb.to_bytes())
        print("wrote", path)


if __name__ == "__main__":
    main()
