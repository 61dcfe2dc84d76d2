#!/usr/bin/env python3
"""Makes the base mod's pictures: voxel textures, item and construct icons, interface icons, the
logo and the default player pictures, as small PNG files beside this script. (The window icon,
icons/Icon.png, is drawn by scripts/tools/make_icon.py.)

    python3 mods/kestrunia/assets/make_textures.py

Everything is drawn from code with a fixed random seed, so running it again gives the same files.
The game reads the committed files; the build never runs this. Needs only python3.

Voxel textures are 16 x 16 (the voxel texture array takes one size for all layers); the lantern is
a horizontal strip of four 16 x 16 frames with its animation settings beside it.
"""
import os
import random
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TEXTURES = os.path.join(HERE, "textures")


# ---- PNG writing ------------------------------------------------------------------------------

def write_png(path, width, height, pixels):
    """pixels: list of rows (top first), each a list of (r, g, b, a)."""
    raw = bytearray()
    for row in pixels:
        raw.append(0)
        for r, g, b, a in row:
            raw += bytes((r, g, b, a))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(png)


class Canvas:
    def __init__(self, width, height, fill=(0, 0, 0, 0)):
        self.w, self.h = width, height
        if len(fill) == 3:
            fill = (fill[0], fill[1], fill[2], 255)
        self.px = [[fill for _ in range(width)] for _ in range(height)]

    def set(self, x, y, c):
        if 0 <= x < self.w and 0 <= y < self.h:
            if len(c) == 3:
                c = (c[0], c[1], c[2], 255)
            self.px[y][x] = tuple(max(0, min(255, int(v))) for v in c)

    def get(self, x, y):
        return self.px[y][x]

    def rect(self, x0, y0, x1, y1, c):
        for y in range(y0, y1):
            for x in range(x0, x1):
                self.set(x, y, c)

    def blit(self, other, ox, oy):
        for y in range(other.h):
            for x in range(other.w):
                c = other.get(x, y)
                if c[3]:
                    self.set(ox + x, oy + y, c)

    def save(self, *parts):
        write_png(os.path.join(TEXTURES, *parts), self.w, self.h, self.px)


def shade(c, f):
    return tuple(max(0, min(255, int(v * f))) for v in c[:3])


def mix(a, b, t):
    return tuple(int(a[i] + (b[i] - a[i]) * t) for i in range(3))


def pick(rng, palette, weights=None):
    return rng.choices(palette, weights=weights)[0]


# ---- voxel textures ---------------------------------------------------------------------------

def speckled(seed, palette, weights=None):
    rng = random.Random(seed)
    c = Canvas(16, 16)
    for y in range(16):
        for x in range(16):
            c.set(x, y, pick(rng, palette, weights))
    return c


GRASS = [(88, 150, 56), (76, 136, 48), (98, 162, 62), (68, 124, 44), (110, 172, 70)]
DIRT = [(122, 86, 56), (108, 74, 48), (134, 96, 62), (96, 66, 42), (146, 108, 72)]
STONE = [(128, 128, 128), (118, 118, 120), (138, 138, 138), (108, 108, 110), (146, 146, 146)]


def grass_top():
    c = speckled(1, GRASS, [5, 4, 3, 2, 1])
    rng = random.Random(11)
    for _ in range(14):  # darker blade tips
        x, y = rng.randrange(16), rng.randrange(16)
        c.set(x, y, (58, 108, 38))
        c.set(x, (y + 1) % 16, (64, 116, 40))
    return c


def dirt():
    c = speckled(2, DIRT, [5, 4, 3, 2, 1])
    rng = random.Random(12)
    for _ in range(6):  # small pebbles
        x, y = rng.randrange(15), rng.randrange(15)
        c.set(x, y, (150, 140, 128))
        c.set(x + 1, y, (120, 112, 104))
    return c


def grass_side():
    c = dirt()
    g = grass_top()
    rng = random.Random(3)
    for x in range(16):
        depth = rng.choice([2, 3, 3, 4, 4, 5])
        for y in range(depth):
            c.set(x, y, g.get(x, y))
        c.set(x, depth, shade(g.get(x, depth), 0.8))
    return c


def stone(seed=4):
    c = speckled(seed, STONE, [5, 4, 3, 2, 2])
    rng = random.Random(seed + 10)
    for _ in range(3):  # hairline cracks
        x, y = rng.randrange(16), rng.randrange(16)
        for _ in range(rng.randrange(3, 7)):
            c.set(x, y, (92, 92, 96))
            x += rng.choice([-1, 0, 1])
            y += 1
    return c


def floor():
    c = speckled(5, [(44, 44, 48), (34, 34, 38), (56, 56, 60), (26, 26, 30)])
    rng = random.Random(15)
    for _ in range(10):
        x, y = rng.randrange(16), rng.randrange(16)
        c.rect(x, y, x + 2, y + 2, (70, 70, 76))
    return c


def cobblestone():
    c = Canvas(16, 16, (84, 84, 88, 255))
    rng = random.Random(6)
    stones = [(0, 0, 6, 5), (7, 0, 16, 4), (0, 6, 4, 11), (5, 5, 11, 10), (12, 5, 16, 11),
              (0, 12, 7, 16), (8, 11, 13, 16), (14, 12, 16, 16)]
    for x0, y0, x1, y1 in stones:
        base = rng.choice([(132, 132, 134), (118, 118, 122), (146, 146, 148)])
        for y in range(y0, y1):
            for x in range(x0, x1):
                edge = y == y0 or x == x0
                f = 1.12 if edge else rng.choice([0.94, 1.0, 1.0, 1.05])
                if y == y1 - 1 or x == x1 - 1:
                    f = 0.82
                c.set(x, y, shade(base, f))
    return c


def oak_log_side():
    c = Canvas(16, 16)
    rng = random.Random(7)
    base = [(104, 76, 44), (92, 66, 38), (114, 84, 50)]
    for x in range(16):
        col = pick(rng, base)
        groove = x % 4 == 0 or (x % 4 == 2 and rng.random() < 0.3)
        for y in range(16):
            v = shade(col, rng.choice([0.92, 1.0, 1.04]))
            if groove:
                v = shade(v, 0.68)
            c.set(x, y, v)
    return c


def oak_log_top():
    c = Canvas(16, 16)
    for y in range(16):
        for x in range(16):
            d = max(abs(x - 7.5), abs(y - 7.5))
            if d > 6.5:
                c.set(x, y, (92, 66, 38))  # bark rim
            else:
                ring = int(d) % 3 == 0
                c.set(x, y, (158, 120, 72) if ring else (182, 142, 88))
    return c


def oak_leaves():
    rng = random.Random(8)
    c = Canvas(16, 16)
    leaf = [(54, 112, 38), (46, 98, 32), (64, 126, 44), (40, 88, 28)]
    for y in range(16):
        for x in range(16):
            if rng.random() < 0.12:
                continue  # gaps to see through
            c.set(x, y, pick(rng, leaf, [4, 3, 2, 1]))
    return c


def planks():
    c = Canvas(16, 16)
    rng = random.Random(9)
    wood = (182, 138, 82)
    for board in range(4):
        tone = shade(wood, rng.choice([0.92, 1.0, 1.06]))
        seam = rng.randrange(2, 14)
        for y in range(board * 4, board * 4 + 4):
            for x in range(16):
                v = shade(tone, rng.choice([0.96, 1.0, 1.0, 1.03]))
                if y == board * 4 + 3:
                    v = shade(tone, 0.66)
                elif x == seam:
                    v = shade(tone, 0.75)
                c.set(x, y, v)
    return c


def ore(seed, colours):
    """Stone with clusters of mineral, each rimmed darker so that it reads from afar."""
    c = stone(seed)
    rng = random.Random(seed + 100)
    spots = set()
    for _ in range(6):
        x, y = rng.randrange(1, 14), rng.randrange(1, 14)
        for dx, dy in [(0, 0), (1, 0), (0, 1), (1, 1), (rng.choice([-1, 2]), rng.choice([0, 1]))]:
            if rng.random() < 0.9:
                spots.add((x + dx, y + dy))
    for x, y in spots:
        for nx, ny in ((x + 1, y), (x, y + 1)):
            if (nx, ny) not in spots:
                c.set(nx, ny, (88, 88, 92))
    for x, y in spots:
        c.set(x, y, pick(rng, colours))
    return c


def blades(seed, count, low, high):
    rng = random.Random(seed)
    c = Canvas(16, 16)
    for _ in range(count):
        x = rng.randrange(16)
        h = rng.randrange(low, high)
        lean = rng.choice([-1, 0, 0, 1])
        for i in range(h):
            px = x + (lean if i > h * 2 // 3 else 0)
            c.set(px, 15 - i, mix((62, 120, 40), (128, 186, 78), i / max(1, h - 1)))
    return c


def flower(seed, petal, centre, kind):
    c = Canvas(16, 16)
    rng = random.Random(seed)
    for y in range(7, 16):  # stem with two leaves
        c.set(7, y, (60, 118, 40))
    for x, y in ((6, 11), (5, 10), (4, 10), (8, 13), (9, 12), (10, 12)):
        c.set(x, y, (72, 134, 46))
    cx, cy = 7.5, 4.5
    for y in range(10):
        for x in range(16):
            dx, dy = x - cx, y - cy
            d = (dx * dx + dy * dy) ** 0.5
            if kind == "cup":  # poppy: a round cup of four petals with a dark heart
                inside = d < 3.3 and not (abs(dx) < 0.6 and dy < -2.2)
            elif kind == "fluff":  # dandelion: a dense round head
                inside = d < 3.0 + 0.5 * ((x + y) % 2)
            else:  # cornflower: a ring of pointed petals
                inside = d < 1.6 or (d < 3.6 and (abs(dx) < 0.6 or abs(dy) < 0.6 or abs(abs(dx) - abs(dy)) < 0.7))
            if inside:
                c.set(x, y, shade(petal, 1.15 - d * 0.09 + rng.choice([-0.04, 0.0, 0.04])))
    c.rect(7, 4, 9, 6, centre)
    return c


def warning():
    c = Canvas(16, 16)
    for y in range(16):
        for x in range(16):
            c.set(x, y, (236, 190, 30, 200) if ((x + y) // 4) % 2 == 0 else (30, 30, 30, 200))
    return c


def lantern_strip():
    """Four frames of a lantern whose flame flickers."""
    c = Canvas(64, 16)
    glows = [(255, 196, 90), (255, 214, 120), (255, 182, 70), (255, 206, 104)]
    for f, glow in enumerate(glows):
        ox = f * 16
        c.rect(ox, 0, ox + 16, 16, (58, 46, 34))  # dark iron frame
        c.rect(ox + 2, 2, ox + 14, 14, (86, 70, 52))
        for y in range(3, 13):
            for x in range(3, 13):
                d = ((x - 7.5) ** 2 + (y - 8 - (f % 2) * 0.5) ** 2) ** 0.5
                t = max(0.0, 1.0 - d / 6.5)
                c.set(ox + x, y, mix((150, 90, 30), glow, t))
        c.rect(ox + 7, 1, ox + 9, 15, (58, 46, 34))  # bars
        c.rect(ox + 1, 7, ox + 15, 9, (58, 46, 34))
    return c


def crate(top):
    """Planks inside a darker frame; the top shows a cross brace so the two faces read apart."""
    c = planks()
    frame = (104, 72, 38)
    for i in range(16):
        for j in (0, 15):
            c.set(i, j, frame)
            c.set(j, i, frame)
    for i in range(1, 15):
        c.set(i, 1, shade(frame, 1.2))
        c.set(1, i, shade(frame, 1.2))
    if top:
        for i in range(2, 14):
            c.set(i, i, frame)
            c.set(15 - i, i, frame)
    else:
        c.rect(2, 7, 14, 9, frame)
        c.rect(7, 8, 9, 11, (196, 184, 120))  # the latch
    return c


def voxel_textures():
    out = {
        "grass_top": grass_top(), "grass_side": grass_side(), "dirt": dirt(), "stone": stone(),
        "floor": floor(), "cobblestone": cobblestone(), "oak_log_side": oak_log_side(),
        "oak_log_top": oak_log_top(), "oak_leaves": oak_leaves(), "planks": planks(),
        "coal_ore": ore(20, [(26, 26, 28), (44, 44, 46)]),
        "iron_ore": ore(21, [(216, 176, 148), (190, 150, 122)]),
        "copper_ore": ore(22, [(200, 118, 52), (76, 164, 150), (224, 140, 70)]),
        "tin_ore": ore(23, [(206, 214, 222), (176, 186, 196)]),
        "grass_blades": blades(30, 9, 6, 14), "short_grass_blades": blades(31, 7, 3, 7),
        "poppy": flower(32, (214, 36, 30), (40, 24, 18), "cup"),
        "dandelion": flower(33, (246, 206, 34), (250, 230, 120), "fluff"),
        "cornflower": flower(34, (72, 104, 226), (40, 48, 140), "ring"),
        "warning": warning(),
        "crate_side": crate(False), "crate_top": crate(True),
    }
    for name, canvas in out.items():
        canvas.save("voxels", name + ".png")
    lantern_strip().save("voxels", "lantern.png")
    with open(os.path.join(TEXTURES, "voxels", "lantern.png.toml"), "w") as f:
        f.write("# The lantern's flame: four frames, shown in this order at 6 frames per second.\n"
                "offset = 0\nframe_rate = 6\nframes = [0, 1, 2, 3, 2, 1]\n")
    return out


# ---- item icons -------------------------------------------------------------------------------

def lump(seed, palette, highlight):
    rng = random.Random(seed)
    c = Canvas(16, 16)
    for y in range(16):
        for x in range(16):
            d = ((x - 7.5) / 5.5) ** 2 + ((y - 8.5) / 4.5) ** 2
            if d <= 1.0 + rng.uniform(-0.15, 0.1):
                c.set(x, y, pick(rng, palette))
                if d < 0.35 and x < 8 and y < 8:
                    c.set(x, y, highlight)
    return c


def item_icons():
    icons = {
        "coal": lump(40, [(30, 30, 32), (46, 46, 50), (22, 22, 24)], (90, 90, 96)),
        "raw_iron": lump(41, [(190, 150, 122), (170, 130, 104), (214, 176, 148)], (236, 210, 190)),
        "raw_copper": lump(42, [(196, 112, 50), (172, 96, 42), (84, 160, 146)], (240, 170, 110)),
        "raw_tin": lump(43, [(190, 198, 208), (164, 174, 186), (210, 218, 226)], (246, 248, 252)),
    }
    lantern = Canvas(16, 16)
    strip = lantern_strip()
    for y in range(16):
        for x in range(16):
            lantern.set(x, y, strip.get(x, y))
    icons["lantern"] = lantern
    for name, canvas in icons.items():
        canvas.save("items", name + ".png")


# ---- construct icons --------------------------------------------------------------------------

def stair_icon():
    """Two cobblestone steps seen from the side, climbing to the right."""
    stone = cobblestone()
    c = Canvas(16, 16)
    for y in range(16):
        for x in range(16):
            if y >= 8 or x >= 8:
                c.set(x, y, stone.get(x, y))
    # The treads catch the light.
    for x in range(16):
        y = 0 if x >= 8 else 8
        c.set(x, y, shade(c.get(x, y), 1.25))
    return c


def construct_icons():
    stair_icon().save("constructs", "cobblestone_stair.png")


# ---- interface pictures -----------------------------------------------------------------------

def outline_icon(draw):
    """A 16 x 16 icon drawn in light grey with a dark outline."""
    c = Canvas(16, 16)
    draw(c)
    out = Canvas(16, 16)
    for y in range(16):
        for x in range(16):
            if c.get(x, y)[3]:
                continue
            if any(0 <= x + dx < 16 and 0 <= y + dy < 16 and c.get(x + dx, y + dy)[3]
                   for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1))):
                out.set(x, y, (24, 24, 28))
    out.blit(c, 0, 0)
    return out


def load_icon(c):  # a folder
    c.rect(2, 4, 7, 6, (232, 190, 80))
    c.rect(2, 5, 14, 13, (240, 200, 96))
    c.rect(2, 7, 14, 8, (210, 168, 70))


def save_icon(c):  # a floppy disk
    c.rect(2, 2, 14, 14, (70, 110, 200))
    c.rect(4, 2, 11, 6, (220, 224, 230))
    c.rect(9, 3, 10, 5, (70, 110, 200))
    c.rect(4, 9, 12, 14, (240, 240, 244))


def pause_icon(c):
    c.rect(4, 3, 7, 13, (230, 230, 236))
    c.rect(9, 3, 12, 13, (230, 230, 236))


def setting_icon(c):  # a gear
    for y in range(16):
        for x in range(16):
            d = ((x - 7.5) ** 2 + (y - 7.5) ** 2) ** 0.5
            tooth = (abs(x - 7.5) < 1.6 or abs(y - 7.5) < 1.6 or abs(abs(x - 7.5) - abs(y - 7.5)) < 1.2)
            if (d < 5.0 or (d < 7.0 and tooth)) and d > 2.0:
                c.set(x, y, (200, 204, 212))


def mod_icon(c):  # a puzzle piece
    c.rect(3, 5, 12, 13, (120, 200, 110))
    c.rect(6, 2, 9, 5, (120, 200, 110))
    c.rect(12, 7, 14, 10, (120, 200, 110))


def network_icon(c):  # an antenna with waves
    c.rect(7, 6, 9, 15, (210, 214, 222))
    for r, col in ((3, (120, 190, 250)), (5, (90, 160, 230))):
        for y in range(16):
            for x in range(16):
                d = ((x - 7.5) ** 2 + (y - 6) ** 2) ** 0.5
                if r - 0.6 < d < r + 0.4 and y < 6:
                    c.set(x, y, col)


def multiplayer_icon(c):  # two figures
    for ox, col in ((1, (110, 170, 240)), (8, (240, 150, 90))):
        c.rect(ox + 2, 2, ox + 5, 5, col)
        c.rect(ox + 1, 6, ox + 6, 13, col)


def next_icon(c):  # a triangle pointing right
    for x in range(5, 12):
        half = (11 - x) * 5 // 6
        c.rect(x, 8 - half - 1, x + 1, 8 + half + 1, (230, 230, 236))


def previous_icon(c):  # a triangle pointing left
    for x in range(4, 11):
        half = (x - 4) * 5 // 6
        c.rect(x, 8 - half - 1, x + 1, 8 + half + 1, (230, 230, 236))


def tooltip_icon(c):  # an "i" in a circle
    for y in range(16):
        for x in range(16):
            if ((x - 7.5) ** 2 + (y - 7.5) ** 2) ** 0.5 < 7:
                c.set(x, y, (70, 120, 210))
    c.rect(7, 3, 9, 5, (250, 250, 250))
    c.rect(7, 6, 9, 13, (250, 250, 250))


def fire_icon():
    c = Canvas(16, 16)
    for y in range(16):
        for x in range(16):
            h = (y - 2) / 13.0
            half = 5.5 * h ** 0.7 if h > 0 else 0
            if abs(x - 7.5) < half:
                t = abs(x - 7.5) / max(half, 0.1)
                c.set(x, y, mix((255, 236, 120), (220, 60, 20), t * 0.8 + (1 - h) * 0.3))
    return c


def missing_icon():
    c = Canvas(16, 16)
    for y in range(16):
        for x in range(16):
            c.set(x, y, (248, 0, 248) if (x // 8 + y // 8) % 2 == 0 else (0, 0, 0))
    return c


def selection_frame(colour, size=18):
    """Drawn over a chosen slot, icon and count included: a frame with a see-through middle."""
    c = Canvas(size, size)
    for y in range(size):
        for x in range(size):
            edge = min(x, y, size - 1 - x, size - 1 - y)
            if edge < 2:
                c.set(x, y, shade(colour, 1.0 if edge == 0 else 0.8))
    return c


def crosshair():
    """A small white cross with a dark rim, readable on sky and on stone."""
    c = Canvas(16, 16)
    rim, white = (20, 20, 20, 170), (250, 250, 250, 235)
    for i in range(1, 15):
        for j in (6, 9):
            c.set(i, j, rim)
            c.set(j, i, rim)
    for i in range(1, 15):
        for j in (7, 8):
            c.set(i, j, white)
            c.set(j, i, white)
    return c


def slot(background, border, light, dark, size=18):
    c = Canvas(size, size, border)
    c.rect(1, 1, size - 1, size - 1, dark)
    c.rect(2, 2, size - 1, size - 1, light)
    c.rect(2, 2, size - 2, size - 2, background)
    return c


FONT = {  # 5 x 7 capitals
    "K": ["X...X", "X..X.", "X.X..", "XX...", "X.X..", "X..X.", "X...X"],
    "E": ["XXXXX", "X....", "X....", "XXXX.", "X....", "X....", "XXXXX"],
    "S": [".XXXX", "X....", "X....", ".XXX.", "....X", "....X", "XXXX."],
    "T": ["XXXXX", "..X..", "..X..", "..X..", "..X..", "..X..", "..X.."],
    "R": ["XXXX.", "X...X", "X...X", "XXXX.", "X.X..", "X..X.", "X...X"],
    "U": ["X...X", "X...X", "X...X", "X...X", "X...X", "X...X", ".XXX."],
    "N": ["X...X", "XX..X", "X.X.X", "X..XX", "X...X", "X...X", "X...X"],
    "I": ["XXXXX", "..X..", "..X..", "..X..", "..X..", "..X..", "XXXXX"],
    "A": [".XXX.", "X...X", "X...X", "XXXXX", "X...X", "X...X", "X...X"],
}


def logo():
    """The title in blocky capitals: grass on top, earth below, outlined and with a shadow."""
    text = "KESTRUNIA"
    scale, pad = 6, 6
    w = (len(text) * 6 - 1) * scale + 2 * pad
    h = 7 * scale + 2 * pad
    letters = Canvas(w, h)
    grass, earth = grass_top(), dirt()
    for i, ch in enumerate(text):
        for gy, row in enumerate(FONT[ch]):
            for gx, cell in enumerate(row):
                if cell != "X":
                    continue
                for sy in range(scale):
                    for sx in range(scale):
                        x = pad + (i * 6 + gx) * scale + sx
                        y = pad + gy * scale + sy
                        tex = grass if gy == 0 or (gy == 1 and sy < scale // 2) else earth
                        colour = shade(tex.get(x % 16, y % 16), 1.15 if sy == 0 else 1.0)
                        letters.set(x, y, colour)
    out = Canvas(w, h)
    for y in range(h):  # shadow, then a dark outline round every letter
        for x in range(w):
            if letters.get(x, y)[3] and x + 3 < w and y + 3 < h:
                out.set(x + 3, y + 3, (16, 16, 20, 150))
    for y in range(h):
        for x in range(w):
            if letters.get(x, y)[3]:
                for dx in (-1, 0, 1):
                    for dy in (-1, 0, 1):
                        if 0 <= x + dx < w and 0 <= y + dy < h and not letters.get(x + dx, y + dy)[3]:
                            out.set(x + dx, y + dy, (28, 22, 16))
    out.blit(letters, 0, 0)
    return out


def badge(draw, top, bottom):
    """An 88 x 31 link badge: a vertical gradient with a dark border and the icon doubled in the middle."""
    out = Canvas(88, 31)
    for y in range(31):
        out.rect(0, y, 88, y + 1, mix(top, bottom, y / 30))
    for x in range(88):
        out.set(x, 0, (20, 20, 24))
        out.set(x, 30, (20, 20, 24))
    for y in range(31):
        out.set(0, y, (20, 20, 24))
        out.set(87, y, (20, 20, 24))
    icon = outline_icon(draw)
    for y in range(16):
        for x in range(16):
            c = icon.get(x, y)
            if c[3]:
                out.rect(28 + 2 * x, y * 2 - 1, 30 + 2 * x, y * 2 + 1, c)
    return out


def skin():
    """The default skin, in the player model's layout: head 8x8x8 at (0,0), body 8x12x4 at (32,0),
    arms 4x12x4 at (0,16) and (16,16), legs 4x12x4 at (32,16) and (48,16)."""
    c = Canvas(64, 64)
    skin_tone, hair, shirt, trousers, shoes = (224, 172, 130), (86, 56, 34), (56, 132, 88), (52, 70, 122), (48, 40, 36)

    def box(u, v, w, h, d, colour, rows=None):
        for y in range(v, v + d + h):
            for x in range(u, u + 2 * d + 2 * w):
                inside_top = y < v + d and (u + d <= x < u + d + 2 * w)
                if y < v + d and not inside_top:
                    continue
                col = colour
                if rows and y >= v + d:
                    col = rows(y - v - d, colour)
                c.set(x, y, shade(col, 0.92 + 0.08 * ((x + y) % 2)))

    box(0, 0, 8, 8, 8, skin_tone, lambda r, col: hair if r < 2 else col)
    c.rect(8, 8, 16, 10, hair)  # fringe on the face
    c.set(10, 12, (40, 60, 120)); c.set(13, 12, (40, 60, 120))  # eyes
    c.rect(11, 14, 13, 15, (170, 100, 90))  # mouth
    box(0, 8, 8, 0, 8, hair)  # hair on top
    box(32, 0, 8, 12, 4, shirt)
    for u in (0, 16):
        box(u, 16, 4, 12, 4, shirt, lambda r, col: skin_tone if r >= 8 else col)
    for u in (32, 48):
        box(u, 16, 4, 12, 4, trousers, lambda r, col: shoes if r >= 10 else col)
    return c


def profile_picture():
    c = Canvas(8, 8, (92, 150, 210, 255))
    c.rect(2, 1, 6, 5, (224, 172, 130))
    c.rect(2, 1, 6, 2, (86, 56, 34))
    c.set(3, 3, (40, 60, 120)); c.set(4, 3, (40, 60, 120))
    c.rect(1, 6, 7, 8, (56, 132, 88))
    return c


def interface():
    for name, draw in (("load", load_icon), ("save", save_icon), ("pause", pause_icon), ("setting", setting_icon),
                       ("mod", mod_icon), ("network", network_icon), ("multiplayer", multiplayer_icon),
                       ("tooltip", tooltip_icon), ("next", next_icon), ("previous", previous_icon)):
        outline_icon(draw).save("gui", name + ".png")
    fire_icon().save("gui", "fire.png")
    missing_icon().save("gui", "missing.png")
    slot((58, 58, 64), (20, 20, 24), (86, 86, 94), (36, 36, 40)).save("gui", "slot.png")
    selection_frame((240, 200, 60)).save("gui", "slot_selected.png")
    crosshair().save("gui", "crosshair.png")
    Canvas(1, 1, (255, 255, 255, 255)).save("gui", "blank.png")
    logo().save("gui", "logo_en.png")
    for name, draw, top, bottom in (("collection", tooltip_icon, (120, 90, 200), (60, 40, 120)),
                                    ("website", network_icon, (70, 130, 210), (30, 70, 130)),
                                    ("store", save_icon, (90, 170, 90), (40, 100, 40)),
                                    ("community", multiplayer_icon, (210, 130, 60), (130, 70, 30))):
        badge(draw, top, bottom).save("gui", "badge_" + name + ".png")
    skin().save("..", "customization", "DefaultPlayerSkin.png")
    profile_picture().save("..", "customization", "DefaultPlayerPFP.png")


def main():
    voxel_textures()
    item_icons()
    construct_icons()
    interface()
    return 0


if __name__ == "__main__":
    sys.exit(main())
