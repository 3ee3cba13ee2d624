/*
 * Making an encoder always fails here; the four arguments are unnamed because nothing reads them.
 */
#include "capture/hardware_encoder.hpp"

namespace kestro::capture {

Result<std::unique_ptr<HardwareEncoder>> make_hardware_encoder(std::uint32_t, std::uint32_t, std::uint32_t,
                                                               std::uint32_t) {
  return fail("no hardware H.264 encoder found");
}

}  // namespace kestro::capture
