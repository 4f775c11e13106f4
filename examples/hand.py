#!/usr/bin/env python3
"""Opens a Vorak hand's serial line, reads who the hand is, prints it and closes the line.

    python3 examples/hand.py /dev/ttyUSB0 [slave_id]
"""

import asyncio
import sys

from qz_device_sdk import vorak


async def main(port: str, slave_id: int) -> None:
    hand = await vorak.modbus_open(port, vorak.Baudrate.Baud115200, slave_id)
    try:
        info = await hand.get_device_info(slave_id)
        cfg = await hand.get_serialport_cfg(slave_id)
        print(info.description)
        print(f"SKU: {info.sku_type}  serial number: {info.serial_number}  firmware: {info.firmware_version}")
        print(f"line: slave id {cfg.slave_id}, {cfg.baudrate}")
    finally:
        await vorak.modbus_close(hand)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    asyncio.run(main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 1))
