"""The table of the BMP suite's malformed files (bmpsuite_bad.txt, which says
what its lines mean): what each gives and the pixels of those that load."""

import os

PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bmpsuite_bad.txt")

# The messages of the two refusals, as the loader's exceptions carry them.
MESSAGES = {"invalid": "Bitmap image is not valid", "readerror": "Stream read error"}


class BadFile:
    def __init__(self, name, outcome, pixel_format=None, width=0, height=0):
        self.name = name
        self.outcome = outcome
        self.format = pixel_format
        self.width = width
        self.height = height
        # (x0, y0, x1, y1, (r, g, b)): one colour over the rectangle.
        self.fills = []
        # (reference, x0, y0, x1, y1): the rectangle as Pillow reads the
        # reference, a path under the suite's folder.
        self.likes = []


def _colour(text):
    if len(text) != 6:
        raise ValueError("colour %r is not RRGGBB" % text)
    value = int(text, 16)
    return (value >> 16, (value >> 8) & 0xFF, value & 0xFF)


def load(path=PATH):
    """The files in the table's order, by name."""
    files = {}
    current = None
    with open(path) as f:
        for number, line in enumerate(f, 1):
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            try:
                kind, args = words[0], words[1:]
                if kind == "file":
                    name, outcome = args[0], args[1]
                    if outcome == "loads":
                        current = BadFile(name, outcome, args[2], int(args[3]), int(args[4]))
                        rest = args[5:]
                    elif outcome in MESSAGES:
                        current = BadFile(name, outcome)
                        rest = args[2:]
                    else:
                        raise ValueError("unknown outcome " + outcome)
                    if rest or name in files:
                        raise ValueError("bad file line")
                    files[name] = current
                elif kind in ("pixel", "fill", "like"):
                    if current is None or current.outcome != "loads":
                        raise ValueError(kind + " outside a file that loads")
                    if kind == "pixel":
                        x, y = int(args[0]), int(args[1])
                        current.fills.append((x, y, x, y, _colour(args[2])))
                        extra = args[3:]
                    elif kind == "fill":
                        current.fills.append(tuple(int(a) for a in args[:4]) +
                                             (_colour(args[4]),))
                        extra = args[5:]
                    else:
                        current.likes.append((args[0],) + tuple(int(a) for a in args[1:5]))
                        extra = args[5:]
                    if extra:
                        raise ValueError("extra words")
                else:
                    raise ValueError("unknown line kind " + kind)
            except (IndexError, ValueError) as error:
                raise ValueError("%s:%d: %s" % (path, number, error)) from None
    return files
