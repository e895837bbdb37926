#!/usr/bin/python3
"""Writes the small PNG and animated PNG fixtures of the image reader's tests into fixtures/.

Frame pictures are drawn and encoded by PIL; the animation chunks around them are written
here, so that every field (delays, offsets, dispose and blend operations, sequence numbers)
and every fault is exactly what the test expects. The outputs are committed.
Run: /usr/bin/python3 tests/platform/images/make_fixtures.py
"""
import io
import os
import struct
import zlib

from PIL import Image

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
SIGNATURE = b"\x89PNG\r\n\x1a\n"

RED = (255, 0, 0, 255)
GREEN = (0, 255, 0, 255)
BLUE = (0, 0, 255, 255)
YELLOW = (255, 255, 0, 255)
CLEAR = (0, 0, 0, 0)

DISPOSE_NONE, DISPOSE_BACKGROUND, DISPOSE_PREVIOUS = 0, 1, 2
BLEND_SOURCE, BLEND_OVER = 0, 1


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def chunks_of(png):
    """(kind, data) of every chunk of a PNG file."""
    pos, out = 8, []
    while pos < len(png):
        (length,) = struct.unpack(">I", png[pos:pos + 4])
        out.append((png[pos + 4:pos + 8], png[pos + 8:pos + 8 + length]))
        pos += 12 + length
    return out


def encode(image):
    """The IHDR, the chunks before the image data (palette, transparency) and the joined
    image data of PIL's encoding of one picture."""
    buf = io.BytesIO()
    image.save(buf, "PNG")
    header, shared, data = None, [], b""
    for kind, body in chunks_of(buf.getvalue()):
        if kind == b"IHDR":
            header = body
        elif kind == b"IDAT":
            data += body
        elif kind not in (b"IEND",) and not data:
            shared.append((kind, body))
    return header, shared, data


def solid(size, colour, mode="RGBA"):
    return Image.new(mode, size, colour)


class Frame:
    def __init__(self, image, delay=(1, 10), offset=(0, 0), dispose=DISPOSE_NONE, blend=BLEND_SOURCE, data=None):
        self.image, self.delay, self.offset, self.dispose, self.blend = image, delay, offset, dispose, blend
        self.data = data  # image data to write instead of the picture's own


def apng(canvas, frames, hidden_default=None, sequence_fault=None, actl_after_fctl=False):
    """An animated PNG. The first frame is the default image unless hidden_default (a picture
    shown only by viewers without animation support) is given. sequence_fault=(n, value) writes
    value instead of the n-th sequence number. actl_after_fctl puts acTL after the first fcTL."""
    header, shared, _ = encode(frames[0].image if hidden_default is None else hidden_default)
    header = struct.pack(">II", *canvas) + header[8:]
    out = SIGNATURE + chunk(b"IHDR", header)
    actl = chunk(b"acTL", struct.pack(">II", len(frames), 0))
    if not actl_after_fctl:
        out += actl
    for kind, body in shared:
        out += chunk(kind, body)
    sequence = 0

    def next_sequence():
        nonlocal sequence
        value = sequence
        if sequence_fault and sequence_fault[0] == sequence:
            value = sequence_fault[1]
        sequence += 1
        return value

    if hidden_default is not None:
        out += chunk(b"IDAT", encode(hidden_default)[2])
    for index, frame in enumerate(frames):
        w, h = frame.image.size
        out += chunk(b"fcTL", struct.pack(">IIIIIHHBB", next_sequence(), w, h, frame.offset[0], frame.offset[1],
                                          frame.delay[0], frame.delay[1], frame.dispose, frame.blend))
        if index == 0 and actl_after_fctl:
            out += actl
        data = encode(frame.image)[2] if frame.data is None else frame.data
        if index == 0 and hidden_default is None:
            out += chunk(b"IDAT", data)
        else:
            # Two fdAT chunks per frame, so that a frame can be cut between its chunks.
            half = len(data) // 2
            out += chunk(b"fdAT", struct.pack(">I", next_sequence()) + data[:half])
            out += chunk(b"fdAT", struct.pack(">I", next_sequence()) + data[half:])
    return out + chunk(b"IEND", b"")


def offset_of_chunk(png, kind, nth):
    """Byte offset of the nth chunk of a kind."""
    pos, seen = 8, 0
    while pos < len(png):
        (length,) = struct.unpack(">I", png[pos:pos + 4])
        if png[pos + 4:pos + 8] == kind:
            if seen == nth:
                return pos
            seen += 1
        pos += 12 + length
    raise ValueError(kind)


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


def main():
    os.makedirs(OUT, exist_ok=True)
    size = (4, 4)

    # Written by PIL's own animated PNG writer (delays in milliseconds, over 1000).
    rgb = [solid(size, c) for c in (RED, GREEN, BLUE)]
    buf = io.BytesIO()
    rgb[0].save(buf, "PNG", save_all=True, append_images=rgb[1:], duration=[125, 250, 500], loop=0)
    delays = buf.getvalue()
    write("delays.png", delays)

    write("zero_delay.png", apng(size, [Frame(solid(size, RED), (1, 8)), Frame(solid(size, GREEN), (0, 1)),
                                        Frame(solid(size, BLUE), (1, 8))]))
    write("tenths.png", apng(size, [Frame(solid(size, RED), (1, 10)), Frame(solid(size, GREEN), (2, 10)),
                                    Frame(solid(size, BLUE), (1, 10))]))
    write("den_zero.png", apng(size, [Frame(solid(size, RED), (25, 0)), Frame(solid(size, GREEN), (7, 0))]))
    write("single.png", apng(size, [Frame(solid(size, YELLOW), (2, 5))]))
    solid(size, GREEN, "RGB").save(os.path.join(OUT, "plain.png"))

    # Every dispose and blend operation on sub-frames of a 4 x 4 canvas.
    write("compose.png", apng(size, [
        Frame(solid(size, BLUE)),
        Frame(solid((2, 2), RED), offset=(1, 1), dispose=DISPOSE_BACKGROUND),
        Frame(solid((1, 1), GREEN), offset=(0, 0), dispose=DISPOSE_PREVIOUS),
        Frame(solid((4, 1), (255, 255, 255, 128)), offset=(0, 1), blend=BLEND_OVER),
        Frame(solid((1, 1), (255, 0, 0, 128)), offset=(3, 3), blend=BLEND_SOURCE),
    ]))

    # A frame whose data does not decode never reaches the canvas, so its dispose operation
    # has nothing to undo: the blue beneath it stays.
    write("undecodable_frame.png", apng(size, [
        Frame(solid(size, BLUE)),
        Frame(solid((2, 2), RED), offset=(1, 1), dispose=DISPOSE_BACKGROUND, data=b"not a zlib stream"),
        Frame(solid((1, 1), GREEN), offset=(0, 0)),
    ]))

    # The default image is shown only without animation support: yellow is never a frame.
    write("hidden_default.png", apng(size, [Frame(solid(size, RED)), Frame(solid((2, 2), GREEN), offset=(2, 2))],
                                     hidden_default=solid(size, YELLOW)))

    # An animation whose only frame is unusable falls back to its default image.
    stripped = apng(size, [Frame(solid(size, RED), offset=(1, 0))], hidden_default=solid(size, YELLOW))
    write("unusable_frames.png", stripped)

    # A palette image: every frame needs the shared PLTE and tRNS chunks to decode.
    palette = Image.new("P", size, 1)
    palette.putpalette([0, 0, 0, 255, 0, 0, 0, 0, 255])
    palette.info["transparency"] = 0
    second = palette.copy()
    second.paste(2, (0, 0, 2, 2))
    second.info["transparency"] = 0
    third = palette.copy()
    third.paste(0, (0, 0, 4, 4))
    third.info["transparency"] = 0
    write("palette.png", apng(size, [Frame(palette), Frame(second), Frame(third)]))

    # Faults in the animation chunks, each after the second frame is complete unless said
    # otherwise: the default image (red) is left, as a still.
    three = [Frame(solid(size, RED), (1, 8)), Frame(solid(size, GREEN), (1, 4)), Frame(solid(size, BLUE), (1, 2))]
    base = apng(size, three)
    write("faults_intact.png", base)
    # acTL needs only to precede the image data.
    write("fctl_before_actl.png", apng(size, three, actl_after_fctl=True))
    # A damaged chunk outside the animation is passed over.
    text_at = offset_of_chunk(base, b"IDAT", 0)
    text = bytearray(chunk(b"tEXt", b"Comment\0orvalune"))
    text[-1] ^= 0x01
    write("damaged_text.png", base[:text_at] + bytes(text) + base[text_at:])
    # The second half of the second frame: its fdAT is gone, so the third fcTL is out of sequence.
    gone = offset_of_chunk(base, b"fdAT", 1)
    write("missing_fdat.png", base[:gone] + base[offset_of_chunk(base, b"fcTL", 2):])
    # The default image's own fcTL, before the frame is anything.
    first_fctl = offset_of_chunk(base, b"fcTL", 0)
    fctl_crc = bytearray(base)
    fctl_crc[first_fctl + 8 + 26] ^= 0x01
    write("bad_fctl_crc.png", bytes(fctl_crc))
    third_fctl = offset_of_chunk(base, b"fcTL", 2)
    first_fdat_of_third = offset_of_chunk(base, b"fdAT", 2)
    write("truncated.png", base[:first_fdat_of_third + 20])
    write("truncated_between_chunks.png", base[:offset_of_chunk(base, b"fdAT", 3)])
    write("truncated_after_frame.png", base[:offset_of_chunk(base, b"IEND", 0)])
    crc = bytearray(base)
    (length,) = struct.unpack(">I", base[first_fdat_of_third:first_fdat_of_third + 4])
    crc[first_fdat_of_third + 8 + length] ^= 0x01
    write("bad_crc.png", bytes(crc))
    # Sequence numbers: 0 fcTL, 1-2 fdAT, 3 fcTL, 4-5 fdAT, 6 fcTL of the third frame.
    write("bad_sequence.png", apng(size, [Frame(solid(size, RED), (1, 8)), Frame(solid(size, GREEN), (1, 4)),
                                          Frame(solid(size, BLUE), (1, 2))], sequence_fault=(6, 9)))
    write("bad_fctl_sequence.png", apng(size, [Frame(solid(size, RED), (1, 8)), Frame(solid(size, GREEN), (1, 4)),
                                               Frame(solid(size, BLUE), (1, 2))], sequence_fault=(4, 3)))
    outside = bytearray(base)
    body = bytearray(base[third_fctl + 8:third_fctl + 34])
    body[12:16] = struct.pack(">I", 1)  # x offset 1 with the full width
    outside[third_fctl + 8:third_fctl + 34] = body
    outside[third_fctl + 34:third_fctl + 38] = struct.pack(">I", zlib.crc32(b"fcTL" + bytes(body)))
    write("outside_canvas.png", bytes(outside))

    header_crc = bytearray(base)
    header_crc[8 + 8 + 13] ^= 0x80
    write("bad_header_crc.png", bytes(header_crc))
    write("signature_only.png", SIGNATURE)
    write("empty.png", b"")
    write("not_png.png", b"GIF89a" + bytes(32))
    huge = bytearray(base)
    huge[16:24] = struct.pack(">II", 100000, 4)
    huge[29:33] = struct.pack(">I", zlib.crc32(bytes(huge[12:29])))
    write("huge_canvas.png", bytes(huge))


if __name__ == "__main__":
    main()
