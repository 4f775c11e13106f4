// What happens to each decoded kit message of a message stream.
#pragma once

#include <memory>
#include <string>

#include "proto/msg_parser.h"
#include "proto/parsed_message.h"

namespace qz {

// The sample packets a sensor message carries go to the sample buffers (AFE, IMU, magnetometer,
// flex, in this order), each as what its row is made of. True when it carried any: the message
// then goes nowhere else. Touches no Python.
bool buffer_sample_packets(const std::shared_ptr<const DeviceMessage>& item);

// A kit message that carried no sample packet: logged here unless it comes from a sensor, then
// posted into the channel's lane for the message-response slot.
void deliver_uvo_message(KitChannel& channel, const UvoMessage& message);

// Makes the two above the message streams' kit sink; done once, before any stream starts.
void route_kit_messages();


}  // namespace qz
