// What happens to each decoded kit message of a message stream.
#pragma once

#include <string>

#include "proto/parsed_message.h"

namespace qz {

// Sample packets of a sensor message go to the sample buffers; every other kit message goes to the
// message-response callback (logged first unless it comes from a sensor).
void handle_uvo_message(const std::string& device_id, const UvoMessage& message);

}  // namespace qz
