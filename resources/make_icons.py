#!/usr/bin/python3
"""Draws the application icon for the hicolor theme at the sizes desktops look up:
icons/hicolor/<n>x<n>/apps/org.orvalune.Orvalune.png, next to the scalable SVG of the same
motif. Each size is drawn from the logo's geometry at about 1024 pixels and scaled down, so
that the small sizes come out as sharp as the large ones; the 256 pixel icon is AppLogo.png.

Run from anywhere: /usr/bin/python3 resources/make_icons.py
Needs python3-pil. The outputs are committed; run again only to change the artwork.
"""
import os

import make_splash

HERE = os.path.dirname(os.path.abspath(__file__))
ICON_NAME = "org.orvalune.Orvalune"
SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
DRAWN_AT = 1024


def main():
    for px in SIZES:
        folder = os.path.join(HERE, "icons", "hicolor", f"{px}x{px}", "apps")
        os.makedirs(folder, exist_ok=True)
        make_splash.SUPERSAMPLE = max(4, DRAWN_AT // px)
        make_splash.make_logo(os.path.join(folder, ICON_NAME + ".png"), px)


if __name__ == "__main__":
    main()
