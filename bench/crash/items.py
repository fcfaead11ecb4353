"""What the phones of the crash benchmark back up: every item is derived from
its id and the run's seed alone, so the checker can rebuild the exact bytes
that each stored file must hold without keeping a copy."""

import calendar
import random
from dataclasses import dataclass

MIB = 1024 * 1024

# Months the items are dated in; several, so that reused names meet in
# different month folders as well as in the same one.
MONTHS = [(2025, month) for month in range(1, 7)]

# Camera numbering wraps, and two phones share it: a few hundred names for
# thousands of items means names come back in the same month and in others.
NAME_NUMBERS = 300


@dataclass(frozen=True)
class Part:
    tag: str          # "img", "vid" or "cmp", as the server names the part
    type: str         # the "type" field
    media_type: str   # the "mediaType" field
    filename: str     # the file name as sent
    size: int         # bytes of content


@dataclass(frozen=True)
class Item:
    id: str
    origin_type: str  # "1" photo, "2" video, "3" live photo
    file_date: str
    month: str        # the month folder the item belongs in, e.g. "2025-03"
    video_time: str
    parts: tuple      # the Parts in the order the phone sends them


def item_id(client: int, sequence: int) -> str:
    return f"C{client}-{sequence:06d}"


def plan_item(seed: int, id_: str) -> Item:
    rng = random.Random(f"item/{seed}/{id_}")
    origin_type = rng.choices(["1", "2", "3"], weights=[5, 2, 3])[0]
    year, month = rng.choice(MONTHS)
    first = calendar.timegm((year, month, 1, 0, 0, 0))
    days = calendar.monthrange(year, month)[1]
    file_date = first + rng.randrange(days * 86400)
    stem = f"IMG_{rng.randint(1, NAME_NUMBERS):04d}"
    parts = []
    if origin_type in ("1", "3"):
        extension = rng.choice([".JPG", ".HEIC"])
        parts.append(Part("img", "1", "1", stem + extension, _full_size(rng)))
    if origin_type in ("2", "3"):
        parts.append(Part("vid", "1", "2", stem + ".MOV", rng.randint(1 * MIB, 6 * MIB)))
    parts.append(Part("cmp", "2", "0", stem + ".JPG", rng.randint(20_000, 150_000)))
    rng.shuffle(parts)
    return Item(id_, origin_type, str(file_date), f"{year:04d}-{month:02d}",
                f"{rng.randint(1, 59)}.{rng.randint(0, 9)}", tuple(parts))


def _full_size(rng: random.Random) -> int:
    # Most pictures are a few hundred kB to 3 MB; one in ten is 4-8 MiB, so
    # that a kill often lands while a body is still arriving.
    if rng.random() < 0.1:
        return rng.randint(4 * MIB, 8 * MIB)
    return rng.randint(200_000, 3 * MIB)


def part_bytes(seed: int, id_: str, part: Part) -> bytes:
    return random.Random(f"bytes/{seed}/{id_}/{part.tag}").randbytes(part.size)


def part_of(item: Item, tag: str):
    return next((part for part in item.parts if part.tag == tag), None)
