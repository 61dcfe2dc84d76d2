"""Writes small binary glTF 2.0 files (.glb) and PNG images with the Python standard library only.

Used by the model generators beside the models they make; the build never runs them. Output is
deterministic: the same script gives the same bytes.
"""
import json
import math
import struct
import zlib

FLOAT, BYTE, UBYTE, SHORT, USHORT, UINT = 5126, 5120, 5121, 5122, 5123, 5125
_FORMATS = {FLOAT: "f", BYTE: "b", UBYTE: "B", SHORT: "h", USHORT: "H", UINT: "I"}
_WIDTHS = {"SCALAR": 1, "VEC2": 2, "VEC3": 3, "VEC4": 4}


def png(width, height, rows):
    """8-bit RGBA PNG; `rows` top row first, each a list of (r, g, b, a)."""
    raw = b"".join(b"\x00" + bytes(c for px in row for c in px) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def axis_angle(axis, degrees):
    """Quaternion (x, y, z, w) turning `degrees` about a unit axis."""
    half = math.radians(degrees) / 2
    s = math.sin(half)
    return [round(axis[0] * s, 7), round(axis[1] * s, 7), round(axis[2] * s, 7), round(math.cos(half), 7)]


class Glb:
    """One buffer (the binary chunk) that views and accessors are appended to."""

    def __init__(self):
        self.bin = bytearray()
        self.doc = {"asset": {"version": "2.0", "generator": "Kestrunia model generator"},
                    "buffers": [], "bufferViews": [], "accessors": [], "meshes": [], "materials": [],
                    "nodes": [], "scenes": [], "animations": [], "textures": [], "images": [], "samplers": []}

    def view(self, data, stride=None):
        while len(self.bin) % 4:
            self.bin.append(0)
        entry = {"buffer": 0, "byteOffset": len(self.bin), "byteLength": len(data)}
        if stride:
            entry["byteStride"] = stride
        self.bin += data
        self.doc["bufferViews"].append(entry)
        return len(self.doc["bufferViews"]) - 1

    def accessor(self, kind, ctype, elements, normalized=False, bounds=False):
        """Elements are numbers (SCALAR) or tuples; normalised integers are given as integers."""
        width = _WIDTHS[kind]
        flat = [elements[i] if width == 1 else elements[i][j] for i in range(len(elements)) for j in range(width)]
        data = struct.pack("<%d%s" % (len(flat), _FORMATS[ctype]), *flat)
        entry = {"bufferView": self.view(data), "componentType": ctype, "count": len(elements), "type": kind}
        if normalized:
            entry["normalized"] = True
        if bounds:
            rows = [[e] if width == 1 else list(e) for e in elements]
            entry["min"] = [min(r[j] for r in rows) for j in range(width)]
            entry["max"] = [max(r[j] for r in rows) for j in range(width)]
        self.doc["accessors"].append(entry)
        return len(self.doc["accessors"]) - 1

    def sparse(self, accessor, index_ctype, indices, values):
        """Substitutes elements of an accessor: the values are of its component type."""
        base = self.doc["accessors"][accessor]
        width = _WIDTHS[base["type"]]
        flat = [v for value in values for v in (value if width > 1 else [value])]
        index_data = struct.pack("<%d%s" % (len(indices), _FORMATS[index_ctype]), *indices)
        value_data = struct.pack("<%d%s" % (len(flat), _FORMATS[base["componentType"]]), *flat)
        base["sparse"] = {"count": len(indices),
                          "indices": {"bufferView": self.view(index_data), "componentType": index_ctype},
                          "values": {"bufferView": self.view(value_data)}}

    def add(self, collection, entry):
        self.doc[collection].append(entry)
        return len(self.doc[collection]) - 1

    def texture(self, png_bytes, name=None):
        image = {"bufferView": self.view(png_bytes), "mimeType": "image/png"}
        if name:
            image["name"] = name
        source = self.add("images", image)
        if not self.doc["samplers"]:
            self.add("samplers", {"magFilter": 9728, "minFilter": 9728})
        return self.add("textures", {"sampler": 0, "source": source})

    def to_bytes(self):
        doc = {k: v for k, v in self.doc.items() if v != []}
        while len(self.bin) % 4:
            self.bin.append(0)
        if self.bin:
            doc["buffers"] = [{"byteLength": len(self.bin)}]
        text = json.dumps(doc, separators=(",", ":"), sort_keys=True).encode()
        text += b" " * (-len(text) % 4)
        out = struct.pack("<4sII", b"glTF", 2, 0) + struct.pack("<I4s", len(text), b"JSON") + text
        if self.bin:
            out += struct.pack("<I4s", len(self.bin), b"BIN\x00") + bytes(self.bin)
        return out[:8] + struct.pack("<I", len(out)) + out[12:]


def box_faces(lo, hi):
    """The six faces of a box as (normal, corners) with corners top-left, bottom-left, bottom-right,
    top-right as seen from outside (counter-clockwise), texture up being +Y on the sides."""
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    return {
        "front": ((0, 0, 1), [(x0, y1, z1), (x0, y0, z1), (x1, y0, z1), (x1, y1, z1)]),
        "back": ((0, 0, -1), [(x1, y1, z0), (x1, y0, z0), (x0, y0, z0), (x0, y1, z0)]),
        "right": ((1, 0, 0), [(x1, y1, z1), (x1, y0, z1), (x1, y0, z0), (x1, y1, z0)]),
        "left": ((-1, 0, 0), [(x0, y1, z0), (x0, y0, z0), (x0, y0, z1), (x0, y1, z1)]),
        "top": ((0, 1, 0), [(x0, y1, z0), (x0, y1, z1), (x1, y1, z1), (x1, y1, z0)]),
        "bottom": ((0, -1, 0), [(x0, y0, z1), (x0, y0, z0), (x1, y0, z0), (x1, y0, z1)]),
    }


def box_mesh(glb, name, lo, hi, face_rects, material, index_ctype=USHORT):
    """A mesh of one box primitive; `face_rects` maps a face to its (u0, v0, u1, v1) rectangle in
    glTF texture space (v down), u0/v0 at the face's top-left corner."""
    positions, normals, uvs, indices = [], [], [], []
    for face, (normal, corners) in box_faces(lo, hi).items():
        u0, v0, u1, v1 = face_rects[face]
        base = len(positions)
        positions += corners
        normals += [normal] * 4
        uvs += [(u0, v0), (u0, v1), (u1, v1), (u1, v0)]
        indices += [base, base + 1, base + 2, base, base + 2, base + 3]
    attributes = {"POSITION": glb.accessor("VEC3", FLOAT, positions, bounds=True),
                  "NORMAL": glb.accessor("VEC3", FLOAT, normals),
                  "TEXCOORD_0": glb.accessor("VEC2", FLOAT, uvs)}
    primitive = {"attributes": attributes, "indices": glb.accessor("SCALAR", index_ctype, indices),
                 "material": material}
    return glb.add("meshes", {"name": name, "primitives": [primitive]})


def channel_track(glb, animation, node, path, times, values, interpolation="LINEAR"):
    kind = "VEC4" if path == "rotation" else "VEC3"
    sampler = {"input": glb.accessor("SCALAR", FLOAT, times, bounds=True),
               "output": glb.accessor(kind, FLOAT, values), "interpolation": interpolation}
    animation["samplers"].append(sampler)
    animation["channels"].append({"sampler": len(animation["samplers"]) - 1,
                                  "target": {"node": node, "path": path}})
