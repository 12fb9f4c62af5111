#pragma once
// Start-up pieces of the entry point.
#include <cstdint>
#include <string_view>

namespace quillane::service {

// The service address: every listener of the service is on this port of the loopback addresses.
inline constexpr std::string_view port = ":4001";

// The port number of an address written ":4001".
std::uint16_t portNumber(std::string_view address);

// True when a listener on the address's port cannot be opened; one that can is closed again.
bool isPortInUse(std::string_view address);

// Process-wide settings made before anything else runs (signals, DLL search order, descriptors).
void preparePlatform();

}  // namespace quillane::service
