#!/usr/bin/python3
"""Draws Orvalune's artwork: the animated splash logo SplashAnim.png (an animated PNG of
sound waves spreading from a dot, 1.6 s) and the still logo AppLogo.png of the same motif.

Run from anywhere: /usr/bin/python3 resources/make_splash.py
Needs python3-pil. The outputs are committed; run again only to change the artwork.
"""
import math
import os

from PIL import Image, ImageDraw

HERE = os.path.dirname(os.path.abspath(__file__))

ACCENT = (74, 108, 247)        # the application's accent colour, #4A6CF7
ACCENT_LIGHT = (120, 150, 255)  # lighter tone for the far side of the gradient

# Splash canvas: 3:2-ish like the splash's 460 x 300 box, 1.5 pixels per point.
WIDTH, HEIGHT = 690, 450
SUPERSAMPLE = 4
FRAME_MS = 50
FRAMES = 32  # 32 x 50 ms = 1.6 s

DOT_RADIUS = 30
RING_RADII = (66, 100)         # the resting rings, as in the still logo
RING_WIDTH = 9
WAVE_END_RADIUS = 215
WAVE_STARTS = (0.12, 0.40, 0.68, 0.96)
WAVE_LENGTH = 0.85


def ease_out_cubic(x):
    x = min(max(x, 0.0), 1.0)
    return 1 - (1 - x) ** 3


def ease_out_back(x):
    x = min(max(x, 0.0), 1.0)
    c1 = 1.70158
    c3 = c1 + 1
    return 1 + c3 * (x - 1) ** 3 + c1 * (x - 1) ** 2


def mix(a, b, f):
    return tuple(round(a[i] + (b[i] - a[i]) * f) for i in range(3))


def ring_layer(size, centre, radius, width, colour, alpha):
    layer = Image.new("RGBA", size, (0, 0, 0, 0))
    if alpha <= 0 or radius <= 0:
        return layer
    draw = ImageDraw.Draw(layer)
    cx, cy = centre
    draw.ellipse((cx - radius, cy - radius, cx + radius, cy + radius),
                 outline=colour + (round(255 * alpha),), width=max(1, round(width)))
    return layer


def dot_layer(size, centre, radius, colour):
    layer = Image.new("RGBA", size, (0, 0, 0, 0))
    if radius <= 0:
        return layer
    draw = ImageDraw.Draw(layer)
    cx, cy = centre
    draw.ellipse((cx - radius, cy - radius, cx + radius, cy + radius), fill=colour + (255,))
    return layer


def splash_frame(t):
    s = SUPERSAMPLE
    size = (WIDTH * s, HEIGHT * s)
    centre = (WIDTH * s / 2, HEIGHT * s / 2)
    frame = Image.new("RGBA", size, (0, 0, 0, 0))

    # Spreading waves: thin out and fade as they travel.
    for start in WAVE_STARTS:
        x = (t - start) / WAVE_LENGTH
        if not 0 <= x <= 1:
            continue
        e = ease_out_cubic(x)
        radius = DOT_RADIUS + (WAVE_END_RADIUS - DOT_RADIUS) * e
        width = RING_WIDTH * (1.2 - 0.8 * e)
        alpha = (1 - x) ** 1.5 * 0.9
        colour = mix(ACCENT, ACCENT_LIGHT, e)
        frame = Image.alpha_composite(frame, ring_layer(size, centre, radius * s, width * s, colour, alpha))

    # The resting rings grow into place at the end, so the held last frame is the logo.
    for k, radius in enumerate(RING_RADII):
        x = (t - (1.05 + 0.12 * k)) / 0.38
        if x <= 0:
            continue
        e = ease_out_back(x)
        alpha = min(1.0, x * 1.6) * (1.0 if k == 0 else 0.6)
        frame = Image.alpha_composite(
            frame, ring_layer(size, centre, (DOT_RADIUS + (radius - DOT_RADIUS) * e) * s,
                              RING_WIDTH * s, ACCENT, alpha))

    # The dot pops in first.
    dot = DOT_RADIUS * ease_out_back(t / 0.3)
    frame = Image.alpha_composite(frame, dot_layer(size, centre, dot * s, ACCENT))
    return frame.resize((WIDTH, HEIGHT), Image.LANCZOS)


def make_splash(path):
    frames = [splash_frame(i * FRAME_MS / 1000.0) for i in range(FRAMES - 1)]
    frames.append(splash_frame(10.0))  # the settled logo, held after the end
    frames[0].save(path, save_all=True, append_images=frames[1:], duration=FRAME_MS, loop=1,
                   disposal=0, blend=0, optimize=True)


def make_logo(path, px=256):
    s = SUPERSAMPLE
    size = (px * s, px * s)
    tile = Image.new("RGBA", size, (0, 0, 0, 0))
    # Vertical gradient inside a rounded square.
    gradient = Image.new("RGBA", size)
    gd = ImageDraw.Draw(gradient)
    for y in range(size[1]):
        gd.line((0, y, size[0], y), fill=mix(ACCENT_LIGHT, ACCENT, y / size[1]) + (255,))
    mask = Image.new("L", size, 0)
    inset = round(px * 0.04 * s)
    ImageDraw.Draw(mask).rounded_rectangle((inset, inset, size[0] - inset, size[1] - inset),
                                           radius=round(px * 0.22 * s), fill=255)
    tile.paste(gradient, (0, 0), mask)

    centre = (size[0] / 2, size[1] / 2)
    scale = px / 256 * s
    white = (255, 255, 255)
    tile = Image.alpha_composite(tile, ring_layer(size, centre, 92 * scale, 13 * scale, white, 0.55))
    tile = Image.alpha_composite(tile, ring_layer(size, centre, 62 * scale, 13 * scale, white, 1.0))
    tile = Image.alpha_composite(tile, dot_layer(size, centre, 27 * scale, white))
    tile.resize((px, px), Image.LANCZOS).save(path, optimize=True)


if __name__ == "__main__":
    make_splash(os.path.join(HERE, "SplashAnim.png"))
    make_logo(os.path.join(HERE, "AppLogo.png"))
