#!/usr/bin/env python3
"""Draws the 16x16 file-type icons of the directory listings as 24-bit BMP files.

Each file icon is a sheet of paper with a small picture of its kind (text lines,
angle brackets, a landscape, a note, ...) and a coloured band carrying the extension
in a 3x5 pixel font. The listing looks an icon up as the extension without its dot
followed by ".bmp"; folders use FolderExt.bmp and unknown types Unknown.bmp.

Usage: make_icons.py [output folder]   (default: content/iconcache of this checkout)
The output is deterministic, so running the script again changes no file.
"""

import os
import struct
import sys

SIZE = 16

WHITE = (255, 255, 255)
OUTLINE = (110, 110, 110)
PAPER = (255, 255, 255)
FOLD = (200, 200, 200)
INK = (150, 150, 150)

# 3x5 glyphs, rows top to bottom, "#" = ink.
FONT = {
    "a": ["###", "#.#", "###", "#.#", "#.#"],
    "b": ["##.", "#.#", "##.", "#.#", "##."],
    "c": ["###", "#..", "#..", "#..", "###"],
    "d": ["##.", "#.#", "#.#", "#.#", "##."],
    "e": ["###", "#..", "##.", "#..", "###"],
    "f": ["###", "#..", "##.", "#..", "#.."],
    "g": ["###", "#..", "#.#", "#.#", "###"],
    "h": ["#.#", "#.#", "###", "#.#", "#.#"],
    "i": ["###", ".#.", ".#.", ".#.", "###"],
    "j": ["..#", "..#", "..#", "#.#", "###"],
    "k": ["#.#", "#.#", "##.", "#.#", "#.#"],
    "l": ["#..", "#..", "#..", "#..", "###"],
    "m": ["#.#", "###", "###", "#.#", "#.#"],
    "n": ["##.", "#.#", "#.#", "#.#", "#.#"],
    "o": ["###", "#.#", "#.#", "#.#", "###"],
    "p": ["###", "#.#", "###", "#..", "#.."],
    "q": ["###", "#.#", "#.#", "###", "..#"],
    "r": ["##.", "#.#", "##.", "#.#", "#.#"],
    "s": ["###", "#..", "###", "..#", "###"],
    "t": ["###", ".#.", ".#.", ".#.", ".#."],
    "u": ["#.#", "#.#", "#.#", "#.#", "###"],
    "v": ["#.#", "#.#", "#.#", "#.#", ".#."],
    "w": ["#.#", "#.#", "###", "###", "#.#"],
    "x": ["#.#", "#.#", ".#.", "#.#", "#.#"],
    "y": ["#.#", "#.#", ".#.", ".#.", ".#."],
    "z": ["###", "..#", ".#.", "#..", "###"],
    "0": ["###", "#.#", "#.#", "#.#", "###"],
    "1": [".#.", "##.", ".#.", ".#.", "###"],
    "2": ["###", "..#", "###", "#..", "###"],
    "3": ["###", "..#", "###", "..#", "###"],
    "4": ["#.#", "#.#", "###", "..#", "..#"],
    "5": ["###", "#..", "###", "..#", "###"],
    "6": ["###", "#..", "###", "#.#", "###"],
    "7": ["###", "..#", ".#.", ".#.", ".#."],
    "8": ["###", "#.#", "###", "#.#", "###"],
    "9": ["###", "#.#", "###", "..#", "###"],
}

# Pictures drawn in the upper part of the sheet (8 wide, 6 high, placed at x 3, y 2).
# Letters pick a colour: "k" = the kind's colour, "d" = dark grey, "y" = yellow,
# "g" = green, "b" = light blue.
PICTURES = {
    "text": [
        "dddddd..",
        "........",
        "ddddddd.",
        "........",
        "ddddd...",
        "........",
    ],
    "web": [
        "........",
        ".k....k.",
        "k..dd..k",
        "k..dd..k",
        ".k....k.",
        "........",
    ],
    "code": [
        ".kk..kk.",
        ".k....k.",
        "k......k",
        ".k....k.",
        ".kk..kk.",
        "........",
    ],
    "image": [
        "bbbbbyyb",
        "bbbbbyyb",
        "bbgbbbbb",
        "bgggbbgb",
        "gggggggg",
        "gggggggg",
    ],
    "audio": [
        "...kkkk.",
        "...k..k.",
        "...k..k.",
        ".kkk.kk.",
        "kkkkkkk.",
        ".kk.....",
    ],
    "video": [
        "..k.....",
        "..kkk...",
        "..kkkkk.",
        "..kkk...",
        "..k.....",
        "........",
    ],
    "archive": [
        "...kd...",
        "...dk...",
        "...kd...",
        "...dk...",
        "..kkkk..",
        "..kddk..",
    ],
    "program": [
        "kkkkkkkk",
        "kkkkkkdk",
        "k......k",
        "k.dd...k",
        "k......k",
        "kkkkkkkk",
    ],
    "document": [
        "kkkkkk..",
        "........",
        "ddddddd.",
        "ddddd...",
        "ddddddd.",
        "........",
    ],
}

KINDS = {
    "text": ((90, 90, 90), ["txt", "log", "md", "ini", "lst", "csv", "nfo"]),
    "document": ((40, 80, 170), ["doc", "docx", "rtf", "odt", "xls", "ppt"]),
    "web": ((30, 110, 210), ["html", "htm", "shtm", "xml", "url"]),
    "code": ((0, 130, 140), ["php", "css", "js", "json", "py", "c", "cpp", "h", "pl", "cgi"]),
    "image": ((40, 150, 60), ["jpg", "jpeg", "png", "gif", "bmp", "ico", "svg", "webp"]),
    "audio": ((130, 50, 170), ["mp3", "wav", "ogg", "flac", "mid", "wma"]),
    "video": ((220, 110, 20), ["mp4", "avi", "mkv", "mov", "mpg", "webm", "wmv"]),
    "archive": ((150, 105, 30), ["zip", "gz", "tar", "tgz", "7z", "rar", "bz2", "xz"]),
    "program": ((45, 45, 45), ["exe", "dll", "so", "sh", "bat", "msi", "bin", "deb"]),
    "pdf": ((200, 30, 30), ["pdf"]),
}
KIND_PICTURE = {"pdf": "document"}

PALETTE = {
    "d": (80, 80, 80),
    "y": (240, 200, 30),
    "g": (60, 160, 60),
    "b": (170, 210, 250),
}


def blank():
    return [[WHITE for _ in range(SIZE)] for _ in range(SIZE)]


def draw_sheet(img):
    """A sheet of paper from x 2 to 13 with its top-right corner folded."""
    left, right, top, bottom = 2, 13, 0, 15
    for y in range(top, bottom + 1):
        for x in range(left, right + 1):
            img[y][x] = PAPER
    for y in range(top, bottom + 1):
        img[y][left] = OUTLINE
        img[y][right] = OUTLINE
    for x in range(left, right + 1):
        img[top][x] = OUTLINE
        img[bottom][x] = OUTLINE
    # The folded corner: clear a triangle and draw the fold.
    for i in range(4):
        for x in range(right - 3 + i + 1, right + 1):
            img[top + i][x] = WHITE
    for i in range(4):
        img[top + i][right - 3 + i] = OUTLINE
    for x in range(right - 3, right + 1):
        img[top + 3][x] = OUTLINE
    for y in range(top + 1, top + 3):
        for x in range(right - 3, right - 3 + (y - top)):
            if img[y][x] == PAPER:
                img[y][x] = FOLD


def draw_picture(img, rows, colour, x0=3, y0=2):
    for dy, row in enumerate(rows):
        for dx, ch in enumerate(row):
            if ch == ".":
                continue
            img[y0 + dy][x0 + dx] = colour if ch == "k" else PALETTE[ch]


def draw_band(img, text, colour):
    """A coloured band over the lower sheet with the text in white letters."""
    for y in range(9, 16):
        for x in range(0, SIZE):
            img[y][x] = colour
    width = len(text) * 4 - 1
    x = (SIZE - width) // 2
    for ch in text:
        glyph = FONT[ch]
        for dy, row in enumerate(glyph):
            for dx, cell in enumerate(row):
                if cell == "#":
                    img[10 + dy][x + dx] = WHITE
        x += 4


def file_icon(ext, kind, colour):
    img = blank()
    draw_sheet(img)
    draw_picture(img, PICTURES[KIND_PICTURE.get(kind, kind)], colour)
    draw_band(img, ext, colour)
    return img


def folder_icon():
    img = blank()
    dark = (170, 120, 10)
    body = (250, 205, 70)
    light = (255, 230, 140)
    # Tab.
    for x in range(1, 7):
        img[2][x] = dark
    for x in range(1, 7):
        img[3][x] = light
    img[3][0] = dark
    img[3][7] = dark
    # Body.
    for y in range(4, 15):
        for x in range(0, 16):
            img[y][x] = body
    for x in range(0, 16):
        img[4][x] = dark
        img[14][x] = dark
    for y in range(4, 15):
        img[y][0] = dark
        img[y][15] = dark
    for x in range(1, 15):
        img[5][x] = light
    return img


def unknown_icon():
    img = blank()
    draw_sheet(img)
    question = [
        ".###.",
        "#...#",
        "....#",
        "...#.",
        "..#..",
        "..#..",
        ".....",
        "..#..",
    ]
    draw_picture(img, [row.replace("#", "d") for row in question], INK, x0=5, y0=4)
    return img


def bmp_bytes(img):
    """A bottom-up 24-bit BMP; each row is 48 bytes, already a multiple of four."""
    row_bytes = SIZE * 3
    pixels = bytearray()
    for y in range(SIZE - 1, -1, -1):
        for (r, g, b) in img[y]:
            pixels += bytes((b, g, r))
        pixels += b"\0" * ((4 - row_bytes % 4) % 4)
    offset = 14 + 40
    header = b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return header + info + bytes(pixels)


def write_icon(folder, name, img):
    path = os.path.join(folder, name)
    data = bmp_bytes(img)
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except OSError:
        pass
    with open(path, "wb") as f:
        f.write(data)


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    folder = argv[1] if len(argv) > 1 else os.path.join(here, "..", "content", "iconcache")
    os.makedirs(folder, exist_ok=True)
    write_icon(folder, "FolderExt.bmp", folder_icon())
    write_icon(folder, "Unknown.bmp", unknown_icon())
    count = 2
    for kind, (colour, exts) in KINDS.items():
        for ext in exts:
            write_icon(folder, ext + ".bmp", file_icon(ext, kind, colour))
            count += 1
    print("%d icons in %s" % (count, os.path.normpath(folder)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
