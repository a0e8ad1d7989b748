"""Numbers decoded natively are the interpreter's numbers, bit for bit.

The native element decoder converts decimal text to doubles with its own
correctly rounded conversion; any correctly rounded conversion gives the same
double as ``float(text)``.  These cases push on where conversions go wrong:
random doubles and their shortest reprs, the same values with more digits
than a double holds, decimal texts exactly halfway between two doubles (where
rounding to even decides) and a hair off halfway, the ends of the range (the
largest double, the smallest normal and subnormal ones, overflow and
underflow) and every spelling of exponents.  Each table is read as one array
by every reader path and compared with ``float`` of each text.
"""

import io
import math
import random
import struct
from decimal import Decimal, localcontext

import pytest

from reader_paths import READER_CLASSES
from tarvo_engine import Document

RNG = random.Random(20261214)


def bits(value):
    return struct.pack("<d", value)


def random_doubles(count):
    """Finite doubles with random bit patterns: every exponent, both signs."""
    values = []
    while len(values) < count:
        value = struct.unpack("<d", RNG.getrandbits(64).to_bytes(8, "little"))[0]
        if math.isfinite(value):
            values.append(value)
    return values


def exact(value):
    return Decimal(value)  # a double's exact decimal value


def halfway_texts(values):
    """The decimal exactly halfway between each value and the next double up,
    and the same a hair below and above halfway."""
    texts = []
    with localcontext() as context:
        context.prec = 1200
        for value in values:
            value = abs(value)
            upper = math.nextafter(value, math.inf)
            if not math.isfinite(upper):
                continue
            middle = (exact(value) + exact(upper)) / 2
            hair = (exact(upper) - exact(value)) / 10**12
            texts += [str(middle), str(middle - hair), str(middle + hair)]
    return [text if any(c in text for c in ".eE") else text + ".0" for text in texts]


def spellings(value):
    """The ways JSON can write one double (as a float, not an integer)."""
    texts = [repr(value), "%.17g" % value, "%.25e" % value, "%.40E" % value, "%.3e" % value]
    return [text for text in texts if any(c in text for c in ".eE")]


EXTREMES = [
    "1.7976931348623157e308",  # the largest double
    "1.7976931348623158e308",  # rounds down to it
    "1.7976931348623159e308",  # overflows
    "1e309", "-1e400", "2.2250738585072014e-308",  # the smallest normal double
    "2.2250738585072011e-308", "2.2250738585072009e-308",  # around it, subnormal side
    "4.9406564584124654e-324", "5e-324", "2.4703282292062328e-324",  # the smallest subnormal and half of it
    "2.4703282292062327e-324", "1e-400", "-1e-400", "0.0", "-0.0", "0e0", "-0E-0",
    "1E5", "1e+05", "1e-05", "123456789012345678901234567890.5", "0." + "0" * 300 + "1",
    "9007199254740993.0",  # 2**53 + 1: a halfway case between two integers
    "1" * 400 + ".5", "0.1", "0.2", "0.3", "1.0000000000000002", "1.00000000000000011102230246251565404236316680908203125",
]

def mantissa_texts():
    """Sixteen and seventeen digits around 2**53 (the largest integer a
    conversion by one multiplication or division may start from) with small
    exponents, written with a point and with an exponent."""
    texts = []
    for mantissa in (2**53 - 1, 2**53, 2**53 + 1, 2**53 + 2, 10**15, 10**16 - 1, 10**16, 1234567890123456,
                     *(RNG.randrange(10**15, 10**17) for _ in range(40))):
        digits = str(mantissa)
        for exponent in (-23, -22, -17, -16, -1, 0, 1, 6, 22, 23):
            texts.append("%se%d" % (digits, exponent))
        for point in (1, 3, len(digits) - 1):
            texts.append(digits[:point] + "." + digits[point:])
            texts.append("-0." + "0" * point + digits)
    return texts


TABLES = {
    # the shape of measured data: repr of values of a few digits before the point
    "sixteen-digit-reprs": [repr(RNG.gauss(0.0, 100.0)) for _ in range(4000)],
    "around-2-53": mantissa_texts(),
    "random-doubles": [repr(v) for v in random_doubles(4000)],
    "random-spellings": [text for v in random_doubles(800) for text in spellings(v)],
    "halfway": halfway_texts(random_doubles(600)),
    "halfway-near-the-ends": halfway_texts(
        [5e-324, 2.2250738585072014e-308, 1.7976931348623155e308, 1.0, 0.5, 9007199254740992.0]),
    "short-decimals": ["%d.%de%d" % (RNG.randrange(10**6), RNG.randrange(10**9), RNG.randrange(-30, 30))
                       for _ in range(3000)],
    "extremes": EXTREMES,
}


@pytest.mark.parametrize("reader_class", READER_CLASSES)
@pytest.mark.parametrize("table", TABLES)
def test_floats_are_the_interpreters_bit_for_bit(reader_class, table):
    texts = TABLES[table]
    payload = ("[" + ",".join("[%s]" % text for text in texts) + "]").encode()
    got = list(reader_class(Document).io_to_record(io.BytesIO(payload)))
    assert len(got) == len(texts)
    mismatches = [(text, value[0], float(text)) for text, value in zip(texts, got)
                  if type(value[0]) is not float or bits(value[0]) != bits(float(text))]
    assert mismatches == []
