#!/usr/bin/env python3
"""Streams a Uvo sensor kit for a few seconds: asks the dongle and the sensor who they are, sets the
sample rates, starts the stream, drains the sample buffers as the samples arrive, and saves a plot of
the EEG channels and the IMU axes over time.

    python3 examples/kit.py /dev/ttyACM0 [seconds] [plot.png]

The plot goes to build/kit.png (below the current directory) unless a path is given.
"""

import asyncio
import json
import os
import sys

import matplotlib

matplotlib.use("Agg")  # draws to a file; no display needed
import matplotlib.pyplot as plt  # noqa: E402

import qz_device_sdk  # noqa: E402
from qz_device_sdk import MessageParser, MsgType, uvo  # noqa: E402

EEG_HZ, EEG_RATE = 500, uvo.AfeSampleRate.AFE_SR_500
EEG_CHANNELS = 0xFF  # all eight
IMU_HZ, IMU_RATE = 100, uvo.UvoImuSampleRate.IMU_SR_100
ACC_PER_G, GYRO_PER_DPS = 16384, 16.4  # the IMU's scale at its default range


def on_answer(device_id: str, text: str) -> None:
    """Every kit message that is not a sample packet arrives here, on a worker thread."""
    if not text:
        print(f"[{device_id}] a message that has no JSON form")
        return
    (direction, message), = json.loads(text).items()
    print(f"[{device_id}] {direction}: {json.dumps(message)}")


def eeg_channels(rows: list[list[float]], channels: int) -> list[list[float]]:
    """AFE rows (seq_num, lead-off bits, then each channel's samples of the packet in turn) as one
    list of microvolts per channel."""
    out = [[] for _ in range(channels)]
    for row in rows:
        samples = row[2:]
        per_channel = len(samples) // channels
        for c in range(channels):
            out[c] += samples[c * per_channel : (c + 1) * per_channel]
    return out


def imu_axes(rows: list[list[int]]) -> tuple[list[tuple[int, int, int]], list[tuple[int, int, int]]]:
    """IMU rows (seq_num, the accelerometer's x, y, z triples, then the gyroscope's) as two lists
    of triples."""
    acc, gyro = [], []
    for row in rows:
        values = row[1:]
        half = len(values) // 2
        acc += list(zip(*[iter(values[:half])] * 3))
        gyro += list(zip(*[iter(values[half:])] * 3))
    return acc, gyro


def plot(eeg: list[list[float]], acc: list, gyro: list, path: str) -> None:
    fig, (ax_eeg, ax_acc, ax_gyro) = plt.subplots(3, 1, figsize=(11, 9), sharex=True,
                                                  gridspec_kw={"height_ratios": [3, 1, 1]})
    spacing = 150.0  # microvolts between stacked channels
    for c, samples in enumerate(eeg):
        t = [i / EEG_HZ for i in range(len(samples))]
        ax_eeg.plot(t, [v - c * spacing for v in samples], linewidth=0.6, label=f"ch {c + 1}")
    ax_eeg.set_yticks([-c * spacing for c in range(len(eeg))], [f"ch {c + 1}" for c in range(len(eeg))])
    ax_eeg.set_title(f"EEG, {len(eeg)} channels at {EEG_HZ} Hz (each offset by {spacing:.0f} µV)")
    t = [i / IMU_HZ for i in range(len(acc))]
    for axis, name in enumerate("xyz"):
        ax_acc.plot(t, [a[axis] / ACC_PER_G for a in acc], label=name)
        ax_gyro.plot(t, [g[axis] / GYRO_PER_DPS for g in gyro], label=name)
    ax_acc.set_ylabel("acceleration (g)")
    ax_gyro.set_ylabel("rotation (°/s)")
    ax_gyro.set_xlabel("time (s)")
    for ax in (ax_acc, ax_gyro):
        ax.legend(loc="upper right", ncol=3, fontsize="small")
        ax.grid(alpha=0.3)
    fig.tight_layout()
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)


async def main(port: str, seconds: float, path: str) -> None:
    qz_device_sdk.set_msg_resp_callback(on_answer)
    device = uvo.PyUvoDevice(port, 921600)
    await device.start_data_stream(MessageParser("kit", MsgType.Uvo))

    await device.get_dongle_info()
    await device.get_dongle_pair_stat()
    await device.get_device_info()
    await device.set_afe_config(EEG_RATE, EEG_CHANNELS)
    await device.set_imu_config(IMU_RATE)
    await device.set_flex_config(uvo.SamplingRate.SAMPLING_RATE_50)
    await asyncio.sleep(0.2)  # the answers print as they come
    for clear in (uvo.uvo_clear_afe_buffer, uvo.uvo_clear_imu_buffer, uvo.uvo_clear_flex_buffer,
                  uvo.uvo_clear_mag_buffer):
        clear()  # nothing from before the stream starts

    afe_rows, imu_rows, other_packets = [], [], 0
    await device.start_sensor_data_stream()
    loop = asyncio.get_running_loop()
    end = loop.time() + seconds
    while loop.time() < end:
        await asyncio.sleep(0.1)
        # Everything held, oldest first, and the buffers emptied: nothing is read twice.
        afe_rows += uvo.get_afe_buffer(100000, True)
        imu_rows += uvo.get_imu_buffer(100000, True)
        other_packets += len(uvo.get_flex_buffer(100000, True)) + len(uvo.get_mag_buffer(100000, True))
    await device.stop_sensor_data_stream()
    await asyncio.sleep(0.1)

    channels = bin(EEG_CHANNELS).count("1")
    eeg = eeg_channels(afe_rows, channels)
    acc, gyro = imu_axes(imu_rows)
    plot(eeg, acc, gyro, path)
    print(f"read {len(afe_rows)} AFE, {len(imu_rows)} IMU and {other_packets} flex and magnetometer packets")
    print(f"saved {path}: {len(eeg[0]) if eeg else 0} EEG samples on each of {channels} channels "
          f"and {len(acc)} IMU samples")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    asyncio.run(main(sys.argv[1], float(sys.argv[2]) if len(sys.argv) > 2 else 3.0,
                     sys.argv[3] if len(sys.argv) > 3 else os.path.join("build", "kit.png")))
