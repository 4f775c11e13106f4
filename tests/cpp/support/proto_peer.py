"""The reference side of the codec cross-check: the Python protobuf runtime, in its own process.

  gen   --descriptors D --seed S --count N --out F
        random messages of every type, encoded by Python
  check --descriptors D --seed S --count N --echo E --native C --out F
        E must hold the `gen` messages as the native side re-encoded them, equal to the originals;
        every message in C (encoded natively) must parse, and is written back re-encoded into F

Record files hold, per message: u16 type-name length, the full type name, u32 body length, body
(little-endian lengths).
"""

import argparse
import math
import random
import struct
import sys

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory
from google.protobuf.descriptor import FieldDescriptor as FD

SCHEMA_PACKAGES = ("qz.uvo_proto.", "qz.vorak_proto.")


def load_pool(path):
    files = descriptor_pb2.FileDescriptorSet.FromString(open(path, "rb").read())
    pool = descriptor_pool.DescriptorPool()
    for f in files.file:
        pool.Add(f)
    return pool


def message_types(pool, files):
    """Every message type of the schemas, enumeration scopes left out."""
    out = []

    def walk(d):
        for n in d.nested_types:
            walk(n)
        if not (len(d.fields) == 0 and len(d.enum_types) == 1):
            out.append(d)

    for f in files.file:
        if not f.package.startswith("qz.") or f.name == "qz_options.proto":
            continue
        fd = pool.FindFileByName(f.name)
        for d in fd.message_types_by_name.values():
            walk(d)
    return sorted(out, key=lambda d: d.full_name)


INT32_EDGES = [0, 1, -1, 127, 128, -2**31, 2**31 - 1]
UINT32_EDGES = [0, 1, 127, 128, 16383, 16384, 2**32 - 1]
UINT64_EDGES = [0, 1, 2**63, 2**64 - 1]
FLOAT_EDGES = [0.0, -0.0, 1.0, -2.5, 1e-7, 3.4028234663852886e38, float("inf"), float("-inf"), float("nan")]
TEXT_ALPHABET = "abcXYZ019 _\"\\\n\t\x01é€😀"


def random_scalar(rng, fd):
    t = fd.type
    if t == FD.TYPE_UINT32:
        return rng.choice(UINT32_EDGES) if rng.random() < 0.3 else rng.getrandbits(rng.choice([7, 14, 32]))
    if t == FD.TYPE_INT32:
        return rng.choice(INT32_EDGES) if rng.random() < 0.3 else rng.randint(-2**31, 2**31 - 1)
    if t == FD.TYPE_UINT64:
        return rng.choice(UINT64_EDGES) if rng.random() < 0.3 else rng.getrandbits(64)
    if t == FD.TYPE_BOOL:
        return rng.random() < 0.5
    if t == FD.TYPE_FLOAT:
        if rng.random() < 0.3:
            return rng.choice(FLOAT_EDGES)
        return struct.unpack("<f", struct.pack("<f", rng.uniform(-1e6, 1e6)))[0]
    if t == FD.TYPE_STRING:
        return "".join(rng.choice(TEXT_ALPHABET) for _ in range(rng.randint(0, 12)))
    if t == FD.TYPE_BYTES:
        return bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 40)))
    if t == FD.TYPE_ENUM:
        named = [v.number for v in fd.enum_type.values]
        return rng.choice(named) if rng.random() < 0.8 else rng.choice([-1, 99, 2**31 - 1, -2**31])
    raise ValueError(fd.full_name)


def fill(rng, msg, depth=0):
    d = msg.DESCRIPTOR
    chosen_oneofs = {o.name: rng.choice(o.fields) for o in d.oneofs}
    for fd in d.fields:
        if fd.containing_oneof is not None:
            if chosen_oneofs[fd.containing_oneof.name] is not fd or rng.random() < 0.2:
                continue
        elif rng.random() < 0.35:
            continue
        repeated = fd.is_repeated
        if fd.type == FD.TYPE_MESSAGE:
            if depth >= 5:
                continue
            if repeated:
                for _ in range(rng.randint(0, 3)):
                    fill(rng, getattr(msg, fd.name).add(), depth + 1)
            else:
                getattr(msg, fd.name).SetInParent()
                fill(rng, getattr(msg, fd.name), depth + 1)
        elif repeated:
            getattr(msg, fd.name).extend(random_scalar(rng, fd) for _ in range(rng.randint(0, 5)))
        else:
            setattr(msg, fd.name, random_scalar(rng, fd))


def same_value(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or a == b  # -0.0 == 0.0: the encoder leaves -0.0 out
    return a == b


def difference(a, b, path=""):
    """None when equal (NaN equal to NaN, -0.0 to 0.0), else where the two differ."""
    for fd in a.DESCRIPTOR.fields:
        name = path + fd.name
        va, vb = getattr(a, fd.name), getattr(b, fd.name)
        if fd.type == FD.TYPE_MESSAGE:
            if fd.is_repeated:
                if len(va) != len(vb):
                    return f"{name}: {len(va)} vs {len(vb)} elements"
                for i, (x, y) in enumerate(zip(va, vb)):
                    if (why := difference(x, y, f"{name}[{i}].")) is not None:
                        return why
            elif a.HasField(fd.name) != b.HasField(fd.name):
                return f"{name}: presence differs"
            elif a.HasField(fd.name) and (why := difference(va, vb, name + ".")) is not None:
                return why
            continue
        if fd.containing_oneof is not None and a.WhichOneof(fd.containing_oneof.name) != b.WhichOneof(
                fd.containing_oneof.name):
            return f"{name}: oneof member differs"
        if fd.is_repeated:
            if len(va) != len(vb) or not all(same_value(x, y) for x, y in zip(va, vb)):
                return f"{name}: {list(va)!r} vs {list(vb)!r}"
        elif not same_value(va, vb):
            return f"{name}: {va!r} vs {vb!r}"
    return None


def read_records(path):
    data = open(path, "rb").read()
    pos, out = 0, []
    while pos < len(data):
        (n,) = struct.unpack_from("<H", data, pos)
        name = data[pos + 2:pos + 2 + n].decode()
        pos += 2 + n
        (m,) = struct.unpack_from("<I", data, pos)
        out.append((name, data[pos + 4:pos + 4 + m]))
        pos += 4 + m
    return out


def write_records(path, records):
    with open(path, "wb") as f:
        for name, body in records:
            f.write(struct.pack("<H", len(name)) + name.encode() + struct.pack("<I", len(body)) + body)


def generate(pool, files, seed, count):
    rng = random.Random(seed)
    out = []
    for d in message_types(pool, files):
        cls = message_factory.GetMessageClass(d)
        for _ in range(count):
            m = cls()
            fill(rng, m)
            out.append((d.full_name, m))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["gen", "check"])
    ap.add_argument("--descriptors", required=True)
    ap.add_argument("--seed", type=int, required=True)
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--echo")
    ap.add_argument("--native")
    args = ap.parse_args()

    pool = load_pool(args.descriptors)
    files = descriptor_pb2.FileDescriptorSet.FromString(open(args.descriptors, "rb").read())
    originals = generate(pool, files, args.seed, args.count)
    if args.mode == "gen":
        write_records(args.out, [(name, m.SerializeToString()) for name, m in originals])
        return 0

    failures = []
    echoed = read_records(args.echo)
    if len(echoed) != len(originals):
        failures.append(f"echo holds {len(echoed)} messages, expected {len(originals)}")
    for i, ((name, original), (echo_name, body)) in enumerate(zip(originals, echoed)):
        if echo_name != name:
            failures.append(f"#{i}: echo of {name} came back as {echo_name}")
            continue
        back = type(original).FromString(body)
        if (why := difference(original, back)) is not None:
            failures.append(f"#{i} {name}: native decode+encode changed {why}")

    replies = []
    for i, (name, body) in enumerate(read_records(args.native)):
        cls = message_factory.GetMessageClass(pool.FindMessageTypeByName(name))
        try:
            replies.append((name, cls.FromString(body).SerializeToString()))
        except Exception as e:  # noqa: BLE001 - reported with the message
            failures.append(f"#{i} {name}: natively encoded bytes do not parse: {e}")
    write_records(args.out, replies)

    for f in failures[:20]:
        print(f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
