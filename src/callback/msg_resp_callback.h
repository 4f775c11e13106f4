// The process-wide message-response callback slot: kit messages other than sample packets go to
// it as JSON text with their parser's device id. The Python layer fills it with a callable that
// takes the interpreter lock itself.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "proto/parsed_message.h"

namespace qz {

// (device id, JSON text of the kit message)
using MsgRespCallback = std::function<void(const std::string& device_id, const std::string& json)>;

// MSG_RESP_CALLBACK; an empty pointer clears the slot.
void set_msg_resp_callback(std::shared_ptr<const MsgRespCallback> callback);

// Without a callback, returns at once and renders nothing. Otherwise renders the message as its
// direction object ({"Sensor2App":{...}}, the empty text when it cannot be written) and calls the
// callback, unless the slot was emptied meanwhile. The slot's lock is not held during the call,
// so the callback may replace itself.
void run_msg_resp_callback(const std::string& device_id, const UvoMessage& message);

}  // namespace qz
