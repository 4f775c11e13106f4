import asyncio

import pytest

import qz_device_sdk
from conftest import run_python, wait_until


def test_no_running_loop_starts_nothing(hooks):
    released = hooks.released_resources()
    with pytest.raises(RuntimeError, match="no running event loop"):
        hooks.hold(10)
    assert hooks.live_resources() == 0
    assert hooks.released_resources() == released


@pytest.mark.parametrize("make, expected", [
    pytest.param(lambda t: t.noop(), (), id="nothing-is-empty-tuple"),
    pytest.param(lambda t: t.sleep_value(5, -7), -7, id="int"),
    pytest.param(lambda t: t.value_u32(), 4_000_000_000, id="u32"),
    pytest.param(lambda t: t.value_bool(), True, id="bool"),
    pytest.param(lambda t: t.value_str(), "text", id="str"),
    pytest.param(lambda t: t.value_list(), [1, 2, 65535], id="list"),
])
async def test_results(hooks, make, expected):
    result = await make(hooks)
    assert result == expected and type(result) is type(expected)


async def test_row_result_is_a_new_object(hooks):
    row = await hooks.value_row()
    assert row == qz_device_sdk.LogLevel.Warn
    assert row is not qz_device_sdk.LogLevel.Warn


async def test_error_becomes_runtime_error(hooks):
    with pytest.raises(RuntimeError) as info:
        await hooks.fail("Error setting finger speed: Timed out")
    assert info.value.args == ("Error setting finger speed: Timed out",)


async def test_fatal_error_inside_an_operation_is_an_exception(hooks):
    try:
        await hooks.panic_in_op("assertion failed: Self::is_modbus_v2()")
    except Exception as e:  # noqa: BLE001  the point: `except Exception` catches it
        assert str(e) == "rust future panicked: assertion failed: Self::is_modbus_v2()"
    else:
        pytest.fail("no exception")


def test_fatal_error_of_a_synchronous_call_is_not_an_exception(hooks):
    with pytest.raises(BaseException) as info:
        hooks.panic_now("Invalid value for enum X")
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "Invalid value for enum X"


async def test_cancel_drops_the_operation_and_frees_what_it_held(hooks):
    released = hooks.released_resources()
    fut = hooks.hold(10_000)
    await wait_until(lambda: hooks.live_resources() != 0)  # the operation has begun on its worker
    assert hooks.live_resources() == 1
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut
    await wait_until(lambda: hooks.live_resources() == 0)
    assert hooks.released_resources() == released + 1
    assert await hooks.sleep_value(1, 3) == 3  # the bridge goes on


async def test_cancel_of_the_awaiting_task(hooks):
    task = asyncio.ensure_future(hooks.hold(10_000))
    await wait_until(lambda: hooks.live_resources() == 1)  # cancelled while it holds
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await wait_until(lambda: hooks.live_resources() == 0)


async def test_many_gathered(hooks):
    results = await asyncio.gather(*[hooks.sleep_value(i % 3, i) for i in range(2000)])
    assert results == list(range(2000))


async def test_operation_runs_without_being_awaited(hooks):
    fut = hooks.sleep_value(1, 5)
    await wait_until(fut.done)
    assert fut.done() and fut.result() == 5


def test_exit_with_operations_in_flight():
    proc = run_python("""
        import asyncio, qz_device_sdk
        t = qz_device_sdk._testing
        async def main():
            pending = [t.hold(60_000) for _ in range(20)]
            await asyncio.sleep(0.05)
            print("exiting", flush=True)
        asyncio.run(main())
    """, timeout=20)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "exiting"


def test_closed_loop_abandons_the_future():
    proc = run_python("""
        import asyncio, time, qz_device_sdk
        t = qz_device_sdk._testing
        loop = asyncio.new_event_loop()
        async def start():
            return t.sleep_value(100, 1)
        fut = loop.run_until_complete(start())
        loop.close()
        time.sleep(0.3)
        print("pending" if not fut.done() else "done")
        async def again():  # another loop works, and the closed one is let go
            return await t.sleep_value(1, 2)
        print(asyncio.run(again()))
    """, timeout=20)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["pending", "2"]


def test_cancellation_is_silent():
    # Futures cancelled before, while and after their operations finish: nothing is logged or printed.
    proc = run_python("""
        import asyncio, logging, qz_device_sdk
        log = logging.getLogger("qz_device_sdk")
        log.addHandler(logging.StreamHandler())
        log.setLevel(logging.DEBUG)
        t = qz_device_sdk._testing
        async def main():
            futures = [t.sleep_value(i % 3, i) for i in range(600)]
            for f in futures:  # their operations end around the cancel, some before it lands
                f.cancel()
            held = [t.hold(10_000) for _ in range(5)]
            await asyncio.sleep(0.02)
            for f in held:  # cancelled while they wait
                f.cancel()
            futures += held
            for _ in range(500):
                if t.live_resources() == 0:
                    break
                await asyncio.sleep(0.01)
            await asyncio.sleep(0.05)  # late outcomes of the cancelled futures reach the loop
            assert all(f.cancelled() for f in futures)
            print("ok", t.live_resources())
        asyncio.run(main())
    """, timeout=20)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["ok", "0"]
    assert proc.stderr == ""
