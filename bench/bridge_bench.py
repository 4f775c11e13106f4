"""Round trip of a native awaitable that does nothing, against run_in_executor with a no-op.

Prints calls per second and process CPU time per call, awaited one after another and gathered,
and the ratios. Needs the module built with test hooks (scripts/test builds it so).
"""
import asyncio
import sys
import time

import qz_device_sdk

N = 10_000


def noop():
    return None


async def measure(label, make, gathered):
    wall0, cpu0 = time.perf_counter(), time.process_time()
    if gathered:
        await asyncio.gather(*[make() for _ in range(N)])
    else:
        for _ in range(N):
            await make()
    wall, cpu = time.perf_counter() - wall0, time.process_time() - cpu0
    return {"label": label, "calls_per_s": N / wall, "cpu_us": cpu / N * 1e6}


async def main():
    if not hasattr(qz_device_sdk, "_testing"):
        sys.exit("build the module with -C cmake.define.QZ_TEST_HOOKS=ON")
    native = qz_device_sdk._testing.noop
    loop = asyncio.get_running_loop()
    executor = lambda: loop.run_in_executor(None, noop)  # noqa: E731
    await native()
    await executor()  # warm both up
    for gathered in (False, True):
        mode = "gathered" if gathered else "sequential"
        ours = await measure("native", native, gathered)
        base = await measure("executor", executor, gathered)
        for r in (ours, base):
            print(f"{mode:10} {r['label']:8} {r['calls_per_s']:>10.0f} calls/s {r['cpu_us']:>7.1f} us CPU/call")
        print(f"{mode:10} ratio    {ours['calls_per_s'] / base['calls_per_s']:>10.2f}x calls/s "
              f"{ours['cpu_us'] / base['cpu_us']:>7.2f}x CPU/call (target: >= 1x, <= 0.5x)")


asyncio.run(main())
