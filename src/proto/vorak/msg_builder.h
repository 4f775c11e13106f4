// Request encoder of the hand: a UAppToMtr framed as a ZwMT frame for a motor board.
#pragma once

#include <cstdint>
#include <vector>

#include "generated/vorak_proto.pb.h"

namespace qz {

// `module_id` 10 or more addresses that motor board by its own id; anything lower addresses the
// motor board as 2.
std::vector<std::uint8_t> encode_app_to_mtr(const vorak_proto::UAppToMtr& request, std::uint8_t module_id);
// An empty request to motor board 2: always the same 12 bytes.
std::vector<std::uint8_t> encode_default_app_to_mtr();

}  // namespace qz
