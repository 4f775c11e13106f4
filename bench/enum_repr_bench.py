#!/usr/bin/env python3
"""repr() and int() of enumeration rows: the first and the last row of the 112-row register map cost
the same as those of a 3-row enumeration (one lookup by value, a stored text, nothing formatted).

Build and install the module first (scripts/build-module), then:  python3 bench/enum_repr_bench.py
Exits non-zero when the last row of the register map costs more than TOLERANCE times its first.
"""

import sys
import timeit

import qz_device_sdk

TOLERANCE = 1.5
v1 = qz_device_sdk.vorak.RegisterAddressV1
ROWS = {
    "RegisterAddressV1.EnterOta (first of 112)": v1.EnterOta,
    "RegisterAddressV1.GetTouchRawDataPinky (last of 112)": v1.GetTouchRawDataPinky,
    "NoiseTypes.FIFTY (first of 3)": qz_device_sdk.NoiseTypes.FIFTY,
    "NoiseTypes.FIFTY_AND_SIXTY (last of 3)": qz_device_sdk.NoiseTypes.FIFTY_AND_SIXTY,
}


def per_call_ns(fn, row, number=200_000):
    return min(timeit.repeat(lambda: fn(row), number=number, repeat=5)) / number * 1e9


def main():
    results = {}
    for op in (repr, int):
        for label, row in ROWS.items():
            results[op.__name__, label] = ns = per_call_ns(op, row)
            print(f"{op.__name__:>4}  {label:<52} {ns:7.1f} ns")
    ratio = results["repr", "RegisterAddressV1.GetTouchRawDataPinky (last of 112)"] / \
        results["repr", "RegisterAddressV1.EnterOta (first of 112)"]
    print(f"repr last/first row of the register map: {ratio:.2f} (limit {TOLERANCE})")
    return 0 if ratio <= TOLERANCE else 1


if __name__ == "__main__":
    sys.exit(main())
