#!/usr/bin/env python3
"""Makes the base mod's sounds as MP3 files in sounds/ beside this script: the three interface
clicks, the chat notification, the break and place thuds, and the menu music "Electrical Voxels".

    python3 mods/kestrunia/assets/make_sounds.py

Every sound is synthesised here (sine, square and noise voices with simple envelopes) into a mono
22,050 Hz WAV file and encoded with the `lame` encoder (Debian package lame) at 56 kbit/s, the
lowest rate whose first frame holds the encoder's whole length tag, so that a decoder can trim the
lead-in and padding. The game reads the committed files; the build never runs this.
"""
import math
import os
import random
import struct
import subprocess
import sys
import tempfile
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
SOUNDS = os.path.join(HERE, "sounds")
RATE = 22050


def envelope(t, attack, decay_length):
    if t < attack:
        return t / attack
    return math.exp(-(t - attack) / decay_length)


def click(freq, seed):
    rng = random.Random(seed)
    n = int(RATE * 0.045)
    out = []
    for i in range(n):
        t = i / RATE
        e = envelope(t, 0.001, 0.008)
        out.append(e * (0.55 * math.sin(2 * math.pi * freq * t) + 0.25 * rng.uniform(-1, 1)))
    return out


def chime():
    out = [0.0] * int(RATE * 0.6)
    for start, freq in ((0.0, 1318.5), (0.12, 1760.0)):
        s = int(start * RATE)
        for i in range(len(out) - s):
            t = i / RATE
            e = envelope(t, 0.004, 0.16)
            out[s + i] += 0.35 * e * (math.sin(2 * math.pi * freq * t) + 0.3 * math.sin(4 * math.pi * freq * t))
    return out


def thud(base, seed, length=0.18):
    rng = random.Random(seed)
    out = []
    low = 0.0
    for i in range(int(RATE * length)):
        t = i / RATE
        e = envelope(t, 0.002, length / 4)
        low += 0.25 * (rng.uniform(-1, 1) - low)  # brown-ish noise for the crunch
        freq = base * (1.0 - 0.4 * t / length)
        out.append(e * (0.5 * math.sin(2 * math.pi * freq * t) + 0.6 * low))
    return out


def square(phase):
    return 1.0 if (phase % 1.0) < 0.5 else -1.0


def triangle(phase):
    p = phase % 1.0
    return 4 * p - 1 if p < 0.5 else 3 - 4 * p


def note_freq(semitones_from_a4):
    return 440.0 * 2 ** (semitones_from_a4 / 12)


def music():
    """16 bars of 4/4 at 120 beats per minute: an arpeggiated chord loop over a bass line, with a
    soft hi-hat; the loop ends where it starts."""
    beat = 0.5
    bars = 16
    total = int(RATE * beat * 4 * bars)
    out = [0.0] * total
    # Am, F, C, G as semitones from A4 (root, third, fifth, octave).
    chords = [(-12, -9, -5, 0), (-16, -12, -9, -4), (-9, -5, -2, 3), (-14, -10, -7, -2)]
    rng = random.Random(7)
    sixteenth = beat / 4
    for bar in range(bars):
        chord = chords[bar % 4]
        for step in range(16):
            start = (bar * 16 + step) * sixteenth
            s = int(start * RATE)
            # arpeggio: up and down the chord, an octave higher in the second half
            order = [0, 1, 2, 3, 2, 1, 0, 1][step % 8]
            semis = chord[order] + 12 + (12 if bar >= 8 and step % 4 == 3 else 0)
            f = note_freq(semis)
            for i in range(int(sixteenth * RATE * 0.9)):
                if s + i >= total:
                    break
                t = i / RATE
                e = envelope(t, 0.003, 0.05)
                out[s + i] += 0.13 * e * (0.6 * square(f * t) + 0.4 * triangle(f * t * 1.003))
            # hi-hat on every other sixteenth
            if step % 2 == 1:
                for i in range(int(0.03 * RATE)):
                    if s + i < total:
                        out[s + i] += 0.05 * math.exp(-i / (0.006 * RATE)) * rng.uniform(-1, 1)
        # bass: root on every beat, fifth on the last
        for b in range(4):
            start = (bar * 4 + b) * beat
            s = int(start * RATE)
            semis = chord[0] - 12 + (7 if b == 3 else 0)
            f = note_freq(semis)
            for i in range(int(beat * RATE * 0.95)):
                t = i / RATE
                e = envelope(t, 0.01, 0.25)
                out[s + i] += 0.22 * e * triangle(f * t)
    # slow pad under the second half, fading in and out so the loop stays seamless
    for i in range(total):
        t = i / RATE
        bar = int(t / (beat * 4))
        chord = chords[bar % 4]
        swell = math.sin(math.pi * (t / (total / RATE))) ** 2
        out[i] += 0.04 * swell * sum(math.sin(2 * math.pi * note_freq(c) * t) for c in chord[:3])
    return out


def write_mp3(name, samples):
    peak = max(1e-9, max(abs(v) for v in samples))
    scale = min(1.0, 0.9 / peak)
    os.makedirs(SOUNDS, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "sound.wav")
        with wave.open(wav, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(b"".join(struct.pack("<h", int(32767 * v * scale)) for v in samples))
        subprocess.run(["lame", "--quiet", "-m", "m", "-b", "56", "--resample", "22.05", "--noreplaygain", wav,
                        os.path.join(SOUNDS, name + ".mp3")], check=True)


def main():
    write_mp3("ui_interact_1", click(1800, 1))
    write_mp3("ui_interact_2", click(2200, 2))
    write_mp3("ui_interact_3", click(2600, 3))
    write_mp3("chat_notification", chime())
    write_mp3("break", thud(140, 4))
    write_mp3("place", thud(220, 5, 0.12))
    write_mp3("electrical_voxels", music())
    return 0


if __name__ == "__main__":
    sys.exit(main())
