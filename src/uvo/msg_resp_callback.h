// The kit's process-wide callback slots. Kit messages other than sample packets go to the
// message-response slot as JSON text with their parser's device id; the EEG, IMU and impedance
// slots are kept but nothing emits into them (samples go to the sample buffers).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "callback/lane.h"
#include "callback/slot.h"
#include "proto/msg_parser.h"
#include "proto/parsed_message.h"

namespace qz {

struct KitSlots {
  // MSG_RESP_CALLBACK: (device id, JSON text of the kit message).
  callback::Slot<const std::string&, const std::string&> msg_resp{callback::kProcessWide};
  // EEG_DATA_CALLBACK, IMU_DATA_CALLBACK, IMP_DATA_CALLBACK.
  callback::Slot<> eeg_data{callback::kProcessWide};
  callback::Slot<> imu_data{callback::kProcessWide};
  callback::Slot<> imp_data{callback::kProcessWide};
};
KitSlots& kit_slots();

// What the kit messages of one parser's channel may cost while they wait for the message-response
// callback: as many as the channel itself holds (kChannelSlots), so a callback that keeps up loses
// nothing of a burst the channel held, within this many bytes (16,384 answers of some 250 bytes as
// JSON text; the kit's are 30 to 200). Past either the oldest are dropped, told once with their
// count and the parser's device id.
inline constexpr std::size_t kWaitingForPythonBudget = std::size_t{6} << 20;

// What one parser's channel keeps for the message-response callback (proto/msg_parser.h), made at
// the channel's first stream start: the lane its calls wait in, and the parser's device id, one
// copy shared by every call.
struct KitChannel {
  explicit KitChannel(const std::string& device_id);
  std::shared_ptr<const std::string> device_id;
  std::shared_ptr<callback::Lane> lane;
};

// Without a target, returns at once and renders nothing. Otherwise renders the message here as its
// direction object ({"Sensor2App":{...}}, the empty text when it cannot be written) and posts its
// emit into the channel's lane: the target runs on a caller thread, never on the stream's.
void run_msg_resp_callback(KitChannel& channel, const UvoMessage& message);

}  // namespace qz
