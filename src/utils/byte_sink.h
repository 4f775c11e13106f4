// How a transport of src/utils hands bytes upward without knowing who takes them.
#pragma once

#include <cstdint>
#include <span>

namespace qz {

// Where a transport hands the bytes it reads: the framing of the layer above, which the transport
// does not know. Used only on the transport's executor.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // The bytes of one read, in order.
  virtual void receive(std::span<const std::uint8_t> bytes) = 0;
  // What was received of a frame not complete yet: a sink that replaces this one starts with it.
  virtual std::span<const std::uint8_t> pending() const = 0;
  // Nothing more comes.
  virtual void finish() = 0;
};

}  // namespace qz
