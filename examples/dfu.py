#!/usr/bin/env python3
"""Updates the firmware of a Vorak hand and shows the transfer on a progress bar.

    python3 examples/dfu.py /dev/ttyUSB0 [slave_id] [--firmware-type V2Standard] [--image firmware.bin]

Without --image a test image is generated (V2Standard hands take the image as it is; the other
firmware types take a file that ends with a 20-byte trailer giving the image's size, version and
CRC, which is generated too). The call returns once the transfer has started; its progress and its
end reach the program through the two callbacks, on the library's own threads.
"""

import argparse
import asyncio
import os
import struct
import sys
import tempfile

from tqdm import tqdm

from qz_device_sdk import vorak

STATE_NAMES = {0: "Idle", 1: "Starting", 2: "Started", 3: "Transfer", 4: "Completed", 5: "Aborted"}


def crc32_words(data: bytes) -> int:
    """The image checksum: CRC-32/MPEG-2 over the data as little-endian 32-bit words."""
    table = []
    for i in range(256):
        c = i << 24
        for _ in range(8):
            c = ((c << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if c & 0x80000000 else (c << 1) & 0xFFFFFFFF
        table.append(c)
    data = data + bytes(-len(data) % 4)
    crc = 0xFFFFFFFF
    for i in range(0, len(data), 4):
        for b in (data[i + 3], data[i + 2], data[i + 1], data[i]):
            crc = ((crc << 8) & 0xFFFFFFFF) ^ table[(crc >> 24) ^ b]
    return crc


def test_image(fw_type: vorak.VorakFirmwareType, size: int, version: int = 1) -> str:
    """Writes a test image file and returns its path."""
    image = os.urandom(size)
    if fw_type != vorak.VorakFirmwareType.V2Standard:
        trailer = bytearray(20)
        trailer[0:4] = struct.pack(">I", size)
        trailer[10:12] = struct.pack(">H", version)
        trailer[16:20] = struct.pack(">I", crc32_words(image))
        image = image.ljust(493, b"\xff") + bytes(trailer)  # the file holds at least 513 bytes
    fd, path = tempfile.mkstemp(suffix=".bin")
    with os.fdopen(fd, "wb") as f:
        f.write(image)
    return path


async def update(port: str, slave_id: int, fw_type: vorak.VorakFirmwareType, path: str, wait_secs: int) -> int:
    vorak.init_config(fw_type)
    loop = asyncio.get_running_loop()
    finished = asyncio.Event()
    final = []

    # Called on the library's threads: hand the values to the event loop's thread.
    def on_state(slave: int, state: int) -> None:
        loop.call_soon_threadsafe(show_state, state)

    def on_progress(slave: int, fraction: float) -> None:
        loop.call_soon_threadsafe(show_progress, fraction)

    def show_state(state: int) -> None:
        bar.set_description_str(STATE_NAMES.get(state, str(state)))
        if state in (4, 5):
            final.append(state)
            finished.set()

    def show_progress(fraction: float) -> None:
        bar.update(fraction * 100 - bar.n)  # the bar redraws at most ten times a second

    hand = await vorak.modbus_open(port, vorak.Baudrate.Baud115200, slave_id)
    bar = tqdm(total=100, unit="%", bar_format="{desc:<9} {bar} {n:5.1f}% [{elapsed}]", desc="Starting")
    # The hand leaves Modbus for its update mode: this client's line is closed from here on.
    await hand.start_dfu(slave_id, path, wait_secs, on_state, on_progress)
    await finished.wait()
    bar.close()
    print(f"update {STATE_NAMES[final[0]]}")

    hand = await vorak.modbus_open(port, vorak.Baudrate.Baud115200, slave_id)
    print(f"back on Modbus: firmware {await hand.get_device_fw_version(slave_id)}")
    await vorak.modbus_close(hand)
    return final[0]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("port")
    parser.add_argument("slave_id", nargs="?", type=int, default=1)
    parser.add_argument("--firmware-type", default="V2Standard",
                        choices=["V1Standard", "V1Touch", "V2Standard"])
    parser.add_argument("--image", help="firmware file (default: a generated test image)")
    parser.add_argument("--size", type=int, default=48 * 1024, help="size of the generated image in bytes")
    parser.add_argument("--wait", type=int, default=3,
                        help="seconds the hand needs to enter update mode (not V2Standard, which needs none)")
    args = parser.parse_args()
    fw_type = getattr(vorak.VorakFirmwareType, args.firmware_type)
    path = args.image or test_image(fw_type, args.size)
    try:
        state = asyncio.run(update(args.port, args.slave_id, fw_type, path, args.wait))
    finally:
        if not args.image:
            os.unlink(path)
    return 0 if state == 4 else 1


if __name__ == "__main__":
    sys.exit(main())
