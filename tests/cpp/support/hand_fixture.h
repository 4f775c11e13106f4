// A hand on a pseudo-terminal for the operation tests: a client context bound to a PtyResponder,
// outcomes of the frame's operations as text and the operations' records as "Level text".
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <concepts>
#include <string>
#include <type_traits>
#include <vector>

#include <asio/awaitable.hpp>

#include "support/co_run.h"
#include "support/log_capture.h"
#include "support/pty_responder.h"
#include "utils/panic.h"
#include "utils/runtime.h"
#include "vorak/api.h"
#include "vorak/client.h"
#include "vorak/config.h"

namespace qz::testing {

using Texts = std::vector<std::string>;

inline std::string show(const vorak::DeviceInfo& v) { return v.description(); }
inline std::string show(const vorak::SerialPortCfg& v) { return v.description(); }
inline std::string show(const std::string& v) { return v; }
template <std::integral I>
std::string show(I v) { return std::to_string(v); }
template <Enumeration E>
std::string show(E v) { return repr_text(v); }
template <class T>
std::string show(const std::vector<T>& v);
// Records on one line, their values in field order.
inline std::string show(const vorak::TouchRawData& v) {
  return "thumb=" + show(v.thumb) + " index=" + show(v.index) + " middle=" + show(v.middle) + " ring=" +
         show(v.ring) + " pinky=" + show(v.pinky);
}
inline std::string show(const vorak::TouchSensorStatus& v) {
  return show(std::vector<std::uint32_t>{v.normal_force1, v.normal_force2, v.normal_force3, v.tangential_force1,
                                         v.tangential_force2, v.tangential_force3, v.tangential_direction1,
                                         v.tangential_direction2, v.tangential_direction3, v.self_proximity1,
                                         v.self_proximity2, v.mutual_proximity, v.status});
}
inline std::string show(const vorak::ActionSequenceItem& v) {
  return "(" + std::to_string(v.index) + " " + std::to_string(v.duration) + " " + show(v.positions) + " " +
         show(v.speeds) + " " + show(v.strengths) + ")";
}
inline std::string show(const vorak::ActionSequence& v) { return repr_text(v.action_id) + " " + show(v.data); }
template <class T>
std::string show(const std::vector<T>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + show(v[i]);
  return out + "]";
}

// The outcome as a test compares it: the value's text, "ok", "error: " or "panic: " and the text.
template <class T>
asio::awaitable<std::string> outcome(asio::awaitable<Result<T>> op) {
  try {
    Result<T> r = co_await std::move(op);
    if (!r) co_return "error: " + r.error().message;
    if constexpr (std::is_void_v<T>) {
      co_return "ok";
    } else {
      co_return show(*r);
    }
  } catch (const Panic& p) {
    co_return std::string("panic: ") + p.what();
  }
}

// Records of the operation layer and of the frame, as "Level text".
inline Texts op_records() {
  Texts out;
  for (const auto& r : logs().take()) {
    if (r.target != vorak::kApiTarget && r.target != vorak::client::kClientTarget &&
        r.target != vorak::client::kModuleTarget)
      continue;
    static const char* kLevel[] = {"Off", "Error", "Warn", "Info", "Debug", "Trace"};
    out.push_back(std::string(kLevel[static_cast<int>(r.level)]) + " " + r.message);
  }
  return out;
}

inline std::vector<std::uint16_t> text_words(std::string_view text, std::size_t n = 10) {
  std::vector<std::uint16_t> w(n, 0);
  for (std::size_t i = 0; i < text.size(); ++i)
    w[i / 2] |= static_cast<std::uint16_t>(static_cast<std::uint8_t>(text[i]) << (i % 2 ? 0 : 8));
  return w;
}

// A pty ignores the line rate, but the client's time limit grows with it: at 1200 bit/s a reply
// delayed by a busy machine is not turned into a retry the test did not ask for.
inline constexpr std::uint32_t kTestBaud = 1200;

// Slave 1 on a responder that knows its identity registers; V1Touch again after each test.
class HandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hand_.set_holding(901, {3});
    hand_.set_holding(1000, {1});
    hand_.set_holding(1001, {0});
    hand_.set_input(2024, {3712});
    hand_.set_input(3000, text_words("V1.2.3"));
    hand_.set_input(3010, text_words("SN12345"));
    auto ctx = modbus::open_modbus_ctx(rt_.executor(), hand_.path(), kTestBaud, 1);
    ASSERT_TRUE(ctx) << ctx.error().message;
    handle_ = modbus::make_ctx_handle(std::move(*ctx));
    logs().clear();
  }
  void TearDown() override { vorak::HandConfig::store(vorak::VorakFirmwareType::V1Touch); }

  // On the line's worker, as the Python methods run every operation.
  std::string run(asio::awaitable<std::string> op) { return co_run(handle_->executor(), std::move(op)); }

  Runtime rt_{2};
  PtyResponder hand_;
  modbus::CtxHandle handle_;
};

using Setup = std::function<void(PtyResponder&)>;
using Op = std::function<asio::awaitable<std::string>(modbus::CtxHandle)>;

// One row of an operation table: the firmware type, the hand's registers, the operation, then the
// frames on the wire (hex, without CRC), the outcome and the records.
struct OpCase {
  const char* name;
  vorak::VorakFirmwareType fw;
  Setup setup;
  Op op;
  Texts frames;
  std::string result;
  Texts records;
};

inline void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

class HandOps : public HandTest, public ::testing::WithParamInterface<OpCase> {
 protected:
  void check() {
    const OpCase& c = GetParam();
    vorak::HandConfig::store(c.fw);
    if (c.setup) c.setup(hand_);
    EXPECT_EQ(run(c.op(handle_)), c.result);
    EXPECT_EQ(hex_frames(hand_.requests()), c.frames);
    EXPECT_EQ(op_records(), c.records);
  }
};

inline std::string case_name(const ::testing::TestParamInfo<OpCase>& i) { return i.param.name; }

}  // namespace qz::testing
