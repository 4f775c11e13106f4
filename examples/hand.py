#!/usr/bin/env python3
"""Opens a Vorak hand's serial line, reads who the hand is, closes the fingers into a grasp and
opens them again, printing positions and motor states as they change, stores a gesture, reads it
back and plays it, then closes the line.

    python3 examples/hand.py /dev/ttyUSB0 [slave_id] [--firmware-type V1Touch]

The firmware type chooses the hand's register map: give the one of the hand on the line (without
it, V1Touch, which the module assumes until init_config is called).
"""

import argparse
import asyncio

from qz_device_sdk import vorak

GRASP = [60, 70, 100, 100, 100, 100]  # percent closed, thumb first
OPEN = [0] * 6


def show(status: vorak.MotorStatusData) -> str:
    positions = " ".join(f"{p:3d}" for p in status.positions)
    states = " ".join(f"{str(s).split('.')[-1]:7s}" for s in status.states)
    return f"positions {positions}   states {states}"


async def follow(hand: vorak.PyModbusClient, slave_id: int, polls: int = 30) -> vorak.MotorStatusData:
    """Prints each status until every motor is idle or stalled."""
    still = (vorak.MotorState.Idle, vorak.MotorState.Stall)
    for _ in range(polls):
        status = await hand.get_motor_status(slave_id)
        print("  " + show(status))
        if all(s in still for s in status.states):
            break
        await asyncio.sleep(0.05)
    return status


async def gesture(hand: vorak.PyModbusClient, slave_id: int) -> None:
    """Stores a three-step wave in the first custom slot, reads it back row by row and plays it."""
    slot = vorak.ActionSequenceId.CustomGesture1
    # One row: index, duration in ms, six positions, six speeds, six strengths.
    steps = [[i, 300, *([200 * i] * 6), *([500] * 6), *([100] * 6)] for i in range(3)]
    await hand.transfer_action_sequence(slave_id, slot, steps)
    stored = await hand.get_action_sequence(slave_id, slot)
    print(f"gesture {stored.action_id}: {len(stored.data)} rows")
    for row in stored.data:
        print(f"  row {row.index}: {row.duration} ms to {list(row.positions)}")
    await hand.run_action_sequence(slave_id, slot)
    print(f"playing {slot}")


async def main(port: str, slave_id: int, fw_type: vorak.VorakFirmwareType) -> None:
    vorak.init_config(fw_type)
    hand = await vorak.modbus_open(port, vorak.Baudrate.Baud115200, slave_id)
    try:
        info = await hand.get_device_info(slave_id)
        cfg = await hand.get_serialport_cfg(slave_id)
        print(info.description)
        print(f"SKU: {info.sku_type}  serial number: {info.serial_number}  firmware: {info.firmware_version}")
        print(f"line: slave id {cfg.slave_id}, {cfg.baudrate}")
        print(f"force level: {await hand.get_force_level(slave_id)}")

        print("grasp: thumb and index at full speed, the others at half")
        await hand.set_finger_speeds(slave_id, [100, 100, 100, 50, 50, 50])
        await hand.set_finger_positions(slave_id, GRASP)
        grasped = await follow(hand, slave_id)
        print(f"closed: {grasped.is_closed}, currents {grasped.currents}")

        print("open")
        await hand.set_finger_positions(slave_id, OPEN)
        opened = await follow(hand, slave_id)
        print(f"opened: {opened.is_opened}, positions {await hand.get_finger_positions(slave_id)}")

        await gesture(hand, slave_id)
    finally:
        await vorak.modbus_close(hand)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("port")
    parser.add_argument("slave_id", nargs="?", type=int, default=1)
    parser.add_argument("--firmware-type", default="V1Touch", choices=["V1Standard", "V1Touch", "V2Standard"])
    args = parser.parse_args()
    asyncio.run(main(args.port, args.slave_id, getattr(vorak.VorakFirmwareType, args.firmware_type)))
