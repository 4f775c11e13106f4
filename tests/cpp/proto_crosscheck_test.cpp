// The codec against the reference protobuf runtime for Python, run as a separate process on the
// same schemas: random messages of every type, encoded by each side, must decode on the other to
// equal values (-0.0, which the encoder leaves out, equal to 0.0; NaN equal to NaN).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "proto/codec/codec.h"

namespace qz::proto {
namespace {

namespace fs = std::filesystem;

// One entry of the exchange files passed between this test and the Python peer: a full message
// type name and that message's encoded body.
struct Record {
  std::string type;
  std::string body;
};

// Records go back to back with no header or count: a two-byte little-endian name length, the name,
// a four-byte little-endian body length, then the body. For example, type "a.B" with a five-byte
// body becomes 03 00, the three name bytes, 05 00 00 00, then the five body bytes.
void write_records(const fs::path& path, const std::vector<Record>& records) {
  std::ofstream out(path, std::ios::binary);
  for (const Record& r : records) {
    const auto n = static_cast<std::uint16_t>(r.type.size());
    const auto m = static_cast<std::uint32_t>(r.body.size());
    const char nb[2] = {static_cast<char>(n & 0xFF), static_cast<char>(n >> 8)};
    const char mb[4] = {static_cast<char>(m & 0xFF), static_cast<char>((m >> 8) & 0xFF),
                        static_cast<char>((m >> 16) & 0xFF), static_cast<char>(m >> 24)};
    out.write(nb, 2).write(r.type.data(), n).write(mb, 4).write(r.body.data(), m);
  }
}

// The whole file is read at once and parsed with the layout write_records uses. The loop stops as
// soon as fewer than two bytes remain.
std::vector<Record> read_records(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Record> out;
  std::size_t pos = 0;
  // The cast to unsigned char comes first, so a byte of 0x80 or above does not sign-extend before
  // it is shifted into a length.
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
  while (pos + 2 <= data.size()) {
    const std::size_t n = byte(pos) | byte(pos + 1) << 8;
    Record r;
    r.type = data.substr(pos + 2, n);
    pos += 2 + n;
    const std::size_t m = byte(pos) | byte(pos + 1) << 8 | byte(pos + 2) << 16 | byte(pos + 3) << 24;
    r.body = data.substr(pos + 4, m);
    pos += 4 + m;
    out.push_back(std::move(r));
  }
  return out;
}

// Every value comes from one seeded engine, so the same seed and the same order of fill calls give
// the same messages.
class RandomFiller {
 public:
  explicit RandomFiller(std::uint32_t seed) : rng_(seed) {}

  // Each field is skipped with chance 0.35. Repeated sub-messages get 0 to 3 elements and repeated
  // scalars get 0 to 5. Sub-messages are filled recursively with the depth raised by one.
  void fill(pb::Message& msg, int depth = 0) {
    const pb::Descriptor* d = msg.GetDescriptor();
    const pb::Reflection* r = msg.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* fd = d->field(i);
      if (chance(0.35)) continue;
      if (fd->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
        // At depth 5 sub-messages are left unset, which bounds recursive types.
        if (depth >= 5) continue;
        if (fd->is_repeated()) {
          for (int n = pick(0, 3); n > 0; --n) fill(*r->AddMessage(&msg, fd), depth + 1);
        } else {
          fill(*r->MutableMessage(&msg, fd), depth + 1);
        }
      } else if (fd->is_repeated()) {
        for (int n = pick(0, 5); n > 0; --n) add_scalar(msg, r, fd);
      } else {
        set_scalar(msg, r, fd);  // a later oneof member replaces an earlier one
      }
    }
  }

 private:
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  template <class T>
  T any() {
    // A full 64-bit draw is narrowed by static_cast, so for signed T the result wraps and covers
    // negative values too.
    return static_cast<T>(std::uniform_int_distribution<std::uint64_t>()(rng_));
  }
  template <class T, std::size_t N>
  T edge(const T (&values)[N]) {
    // Picks one entry of the fixed array uniformly at random.
    return values[static_cast<std::size_t>(pick(0, static_cast<int>(N) - 1))];
  }

  float any_float() {
    static constexpr float kEdges[] = {0.0f, -0.0f, 1.0f, -2.5f, 1e-7f, 3.4028235e38f, 1e-45f,
                                       std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
    // About 30% of draws come from the edge list, which includes -0.0, infinity and NaN. The rest
    // are uniform in -1e6 to 1e6.
    return chance(0.3) ? edge(kEdges) : std::uniform_real_distribution<float>(-1e6f, 1e6f)(rng_);
  }
  std::string any_text() {
    static constexpr const char* kPieces[] = {"a", "Z", "0", " ", "\"", "\\", "\n", "\x01", "\xc3\xa9",
                                              "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    std::string s;
    // Joins 0 to 12 entries of kPieces, each entry kept whole.
    for (int n = pick(0, 12); n > 0; --n) s += edge(kPieces);
    return s;
  }
  std::string any_bytes() {
    // Gives 0 to 40 bytes, each uniform over 0 to 255, zero included.
    std::string s(static_cast<std::size_t>(pick(0, 40)), '\0');
    for (char& c : s) c = static_cast<char>(pick(0, 255));
    return s;
  }
  int any_enum(const pb::FieldDescriptor* fd) {
    static constexpr int kUnnamed[] = {-1, 99, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()};
    const pb::EnumDescriptor* e = fd->enum_type();
    // About 80% of draws are a declared value of the field's enum. The rest are numbers from
    // kUnnamed. Protobuf requires every enum to declare a value, so the pick range is never empty.
    return chance(0.8) ? e->value(pick(0, e->value_count() - 1))->number() : edge(kUnnamed);
  }
  std::uint32_t any_u32() {
    static constexpr std::uint32_t kEdges[] = {0, 1, 127, 128, 16383, 16384, 0xFFFFFFFF};
    // The random shift of 0 to 31 spreads magnitudes evenly. For example, a shift of 25 leaves at
    // most 7 bits, a one-byte varint, while a shift of 0 usually needs five bytes.
    return chance(0.3) ? edge(kEdges) : any<std::uint32_t>() >> pick(0, 31);
  }
  std::int32_t any_i32() {
    static constexpr std::int32_t kEdges[] = {0, 1, -1, 127, 128, std::numeric_limits<std::int32_t>::min(),
                                              std::numeric_limits<std::int32_t>::max()};
    return chance(0.3) ? edge(kEdges) : any<std::int32_t>();
  }

  // Only these eight field types are generated. A singular field of any other type fails the test
  // and names the field.
  void set_scalar(pb::Message& msg, const pb::Reflection* r, const pb::FieldDescriptor* fd) {
    switch (fd->type()) {
      case pb::FieldDescriptor::TYPE_UINT32: r->SetUInt32(&msg, fd, any_u32()); break;
      case pb::FieldDescriptor::TYPE_INT32: r->SetInt32(&msg, fd, any_i32()); break;
      // Shifting by 0 to 63 spreads 64-bit magnitudes in the same way as any_u32 does.
      case pb::FieldDescriptor::TYPE_UINT64: r->SetUInt64(&msg, fd, any<std::uint64_t>() >> pick(0, 63)); break;
      case pb::FieldDescriptor::TYPE_BOOL: r->SetBool(&msg, fd, chance(0.5)); break;
      case pb::FieldDescriptor::TYPE_FLOAT: r->SetFloat(&msg, fd, any_float()); break;
      case pb::FieldDescriptor::TYPE_STRING: r->SetString(&msg, fd, any_text()); break;
      case pb::FieldDescriptor::TYPE_BYTES: r->SetString(&msg, fd, any_bytes()); break;
      case pb::FieldDescriptor::TYPE_ENUM: r->SetEnumValue(&msg, fd, any_enum(fd)); break;
      default: FAIL() << fd->full_name();
    }
  }
  // Repeated fields are filled only for these five types. A repeated field of any other type fails
  // the test.
  void add_scalar(pb::Message& msg, const pb::Reflection* r, const pb::FieldDescriptor* fd) {
    switch (fd->type()) {
      case pb::FieldDescriptor::TYPE_UINT32: r->AddUInt32(&msg, fd, any_u32()); break;
      case pb::FieldDescriptor::TYPE_INT32: r->AddInt32(&msg, fd, any_i32()); break;
      case pb::FieldDescriptor::TYPE_FLOAT: r->AddFloat(&msg, fd, any_float()); break;
      case pb::FieldDescriptor::TYPE_BYTES: r->AddString(&msg, fd, any_bytes()); break;
      case pb::FieldDescriptor::TYPE_ENUM: r->AddEnumValue(&msg, fd, any_enum(fd)); break;
      default: FAIL() << fd->full_name();
    }
  }

  // Every draw advances this one engine, so adding or reordering draws changes all messages that
  // follow.
  std::mt19937 rng_;
};

// Looks up the type in the generated pool and returns null for an unknown name. Otherwise it
// returns a new empty instance owned by the caller.
std::unique_ptr<pb::Message> new_message(const std::string& type) {
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  if (d == nullptr) return nullptr;
  return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// -0.0 in a singular float is the default to the encoder; make it +0.0 so that the comparison's
// presence rules agree.
void positive_zeros(pb::Message& msg) {
  const pb::Reflection* r = msg.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  // ListFields gives only the fields that are present, so absent fields are never touched.
  r->ListFields(msg, &fields);
  for (const pb::FieldDescriptor* fd : fields) {
    // -0.0f == 0.0f is true, so both zeros are rewritten. Rewriting +0.0 changes nothing. Repeated
    // floats keep their sign.
    if (fd->type() == pb::FieldDescriptor::TYPE_FLOAT && !fd->is_repeated() && r->GetFloat(msg, fd) == 0.0f) {
      r->SetFloat(&msg, fd, 0.0f);
    } else if (fd->type() == pb::FieldDescriptor::TYPE_MESSAGE && fd->is_repeated()) {
      for (int i = 0; i < r->FieldSize(msg, fd); ++i) positive_zeros(*r->MutableRepeatedMessage(&msg, fd, i));
    } else if (fd->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
      positive_zeros(*r->MutableMessage(&msg, fd));
    }
  }
}

// Copies the bytes one for one into a string, so embedded zero bytes are kept.
std::string as_string(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Runs the Python peer; returns its exit status, with its error output in `errors`.
int run_peer(const std::string& args, const fs::path& dir, std::string& errors) {
  // The PYTHON environment variable chooses the interpreter. Without it, python3 is used.
  const char* python = std::getenv("PYTHON");
  const fs::path log = dir / "peer.err";
  const std::string command = std::string(python != nullptr ? python : "python3") + " " + QZ_PROTO_PEER_SCRIPT +
                              " " + args + " --descriptors " + QZ_PROTO_DESCRIPTOR_SET + " 2>" + log.string();
  // std::system runs the command through the shell. Callers treat only a zero status as success.
  const int status = std::system(command.c_str());
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  errors = text.str();
  return status;
}

TEST(ProtoCrossCheck, AgreesWithPythonRuntimeBothWays) {
  constexpr int kSeed = 20240611;
  constexpr int kPerType = 25;
  // The process id in the name keeps concurrent runs from sharing files.
  const fs::path dir = fs::path(::testing::TempDir()) / ("qz_proto_crosscheck_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Both runs of the peer get the same seed and per-type count as the native side.
  const std::string common = " --seed " + std::to_string(kSeed) + " --count " + std::to_string(kPerType);

  // Native originals, encoded natively.
  RandomFiller filler(kSeed);
  std::vector<std::unique_ptr<pb::Message>> originals;
  std::vector<Record> native;
  // back[i] is later compared with originals[i], so the peer must return the native messages in
  // native.bin's order.
  for (const pb::Descriptor* d : all_message_types()) {
    for (int i = 0; i < kPerType; ++i) {
      originals.push_back(new_message(d->full_name()));
      filler.fill(*originals.back());
      native.push_back({d->full_name(), as_string(encode(*originals.back()))});
    }
  }
  // native.bin is written now and read by the peer only in its check run.
  write_records(dir / "native.bin", native);

  // Python originals, decoded and re-encoded natively.
  std::string errors;
  // An ASSERT returns from the test early and skips the final cleanup, so the files stay for
  // inspection.
  ASSERT_EQ(run_peer("gen --out " + (dir / "python.bin").string() + common, dir, errors), 0) << errors;
  std::vector<Record> echo;
  for (const Record& r : read_records(dir / "python.bin")) {
    auto m = new_message(r.type);
    ASSERT_NE(m, nullptr) << r.type;
    // Each body is merged into a fresh empty message of the named type. A failed status stops the
    // test with the type and the error text.
    auto status = merge(*m, {reinterpret_cast<const std::uint8_t*>(r.body.data()), r.body.size()});
    ASSERT_TRUE(status) << r.type << ": " << status.error().debug_text();
    echo.push_back({r.type, as_string(encode(*m))});
  }
  // The peer must produce exactly as many messages as the native side did.
  ASSERT_EQ(echo.size(), originals.size());
  write_records(dir / "echo.bin", echo);

  // Python checks the echo against its originals and re-encodes the native messages.
  EXPECT_EQ(run_peer("check --echo " + (dir / "echo.bin").string() + " --native " + (dir / "native.bin").string() +
                         " --out " + (dir / "python_echo.bin").string() + common,
                     dir, errors),
            0)
      << errors;

  const std::vector<Record> back = read_records(dir / "python_echo.bin");
  ASSERT_EQ(back.size(), originals.size());
  pb::util::DefaultFieldComparator comparator;
  // Treating NaN as equal to NaN is needed because generated floats include quiet NaN.
  comparator.set_treat_nan_as_equal(true);
  for (std::size_t i = 0; i < back.size(); ++i) {
    auto m = new_message(back[i].type);
    auto status = merge(*m, {reinterpret_cast<const std::uint8_t*>(back[i].body.data()), back[i].body.size()});
    ASSERT_TRUE(status) << back[i].type << ": " << status.error().debug_text();
    pb::util::MessageDifferencer differ;
    differ.set_field_comparator(&comparator);
    std::string report;
    // The report string must be registered before Compare, which fills it with the differences
    // found.
    differ.ReportDifferencesToString(&report);
    // This runs only after the originals have been encoded, so native.bin still came from their
    // -0.0 values.
    positive_zeros(*originals[i]);
    EXPECT_TRUE(differ.Compare(*originals[i], *m)) << back[i].type << " #" << i << ": " << report;
  }
  // This is reached only when every ASSERT above passed.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qz::proto
