// The kit's process-wide callback slots. Kit messages other than sample packets go to the
// message-response slot as JSON text with their parser's device id; the EEG, IMU and impedance
// slots are kept but nothing emits into them (samples go to the sample buffers).
#pragma once

#include <string>

#include "callback/lane.h"
#include "callback/slot.h"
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

// Without a target, returns at once and renders nothing. Otherwise renders the message here as its
// direction object ({"Sensor2App":{...}}, the empty text when it cannot be written) and posts its
// emit into `lane`: the target runs on a caller thread, never on the stream's.
void run_msg_resp_callback(callback::Lane& lane, const std::string& device_id, const UvoMessage& message);

}  // namespace qz
