"""The test scripts' one reader of PNG chunks, written from the PNG format
alone (signature, length, type, data, CRC-32 over type and data), so that the
files our programs write are read back without the library under test.

    chunks(data)        [(type, data), ...] in file order; type as bytes
    ihdr(chunk_list)    the IHDR fields as a dict
    texts(chunk_list)   key=value of the tEXt, zTXt and iTXt chunks before IDAT
    without(chunk_list, *types)   the list minus the chunks of those types

A file that breaks the chunk layout (wrong signature, a chunk cut short, bytes
after the last chunk, a wrong CRC) raises PngFileError naming what and where.
"""

import struct
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"


class PngFileError(ValueError):
    pass


def chunks(data):
    if data[:8] != SIGNATURE:
        raise PngFileError("not a PNG signature")
    found, pos = [], 8
    while pos < len(data):
        if pos + 8 > len(data):
            raise PngFileError("%d stray bytes after the last chunk" % (len(data) - pos))
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        end = pos + 12 + length
        if end > len(data):
            raise PngFileError("%r at %d is cut short" % (kind, pos))
        body = data[pos + 8:end - 4]
        (crc,) = struct.unpack(">I", data[end - 4:end])
        if zlib.crc32(kind + body) != crc:
            raise PngFileError("%r at %d has a wrong CRC" % (kind, pos))
        found.append((kind, body))
        pos = end
    return found


def read_chunks(path):
    with open(path, "rb") as f:
        return chunks(f.read())


def ihdr(chunk_list):
    kind, body = chunk_list[0]
    if kind != b"IHDR" or len(body) != 13:
        raise PngFileError("the first chunk is %r, %d bytes, not IHDR" % (kind, len(body)))
    width, height, depth, colour, compression, filtering, interlace = struct.unpack(
        ">IIBBBBB", body)
    return {"width": width, "height": height, "bit_depth": depth, "color_type": colour,
            "compression": compression, "filter": filtering, "interlace": interlace}


def texts(chunk_list):
    """key=value (bytes) of every text chunk that precedes the image data."""
    lines = []
    for kind, body in chunk_list:
        if kind == b"IDAT":
            break
        if kind == b"tEXt":
            key, _, value = body.partition(b"\0")
        elif kind == b"zTXt":
            key, _, rest = body.partition(b"\0")
            value = zlib.decompress(rest[1:])
        elif kind == b"iTXt":
            key, _, rest = body.partition(b"\0")
            compressed, rest = rest[0], rest[2:]
            _, _, rest = rest.partition(b"\0")  # language tag
            _, _, value = rest.partition(b"\0")  # translated keyword
            if compressed:
                value = zlib.decompress(value)
        else:
            continue
        lines.append(key + b"=" + value)
    return lines


def without(chunk_list, *kinds):
    return [c for c in chunk_list if c[0] not in kinds]
