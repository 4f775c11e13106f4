// Serial ports of the machine, told apart by how they are attached, from the tty class of sysfs.
// The sysfs and /dev roots are parameters so that tests can point them at a fixture tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace qz::serial {

inline constexpr std::string_view kSerialTarget = "qz_device_sdk::serial::serialport";

struct SysRoots {
  std::filesystem::path sysfs = "/sys";
  std::filesystem::path dev = "/dev";
};

enum class PortKind : std::uint8_t { Usb, Pci, Bluetooth, Other };

struct SerialPortEntry {
  std::string port_name;  // the /dev root joined with the tty entry's name
  PortKind kind = PortKind::Other;
  // USB ports only.
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
};

// Every port in the order the tty class directory lists them; fails when that directory cannot
// be read. Entries whose attachment or USB ids cannot be read, or whose device node is missing,
// are left out.
Result<std::vector<SerialPortEntry>> enumerate_ports(const SysRoots& roots = {});

// The USB ports of enumerate_ports; an enumeration failure is logged and gives no port.
std::vector<SerialPortEntry> list_usb_serial_ports(const SysRoots& roots = {});

// The hand's adapters: USB 0403:6015, 0403:6001 or 067B:2303 whose name begins with "/dev/tty".
bool is_supported_port(const SerialPortEntry& port);

// [{"port_name":"/dev/ttyUSB0"}], compact.
std::string port_names_json(const std::vector<SerialPortEntry>& ports);

// The USB ports with these ids, as port_names_json.
std::string available_usb_ports(std::uint16_t vid, std::uint16_t pid, const SysRoots& roots = {});
// The hand's adapters, as port_names_json.
std::string list_available_ports(const SysRoots& roots = {});

// Every field of an entry, for log records.
std::string debug_text(const SerialPortEntry& port);
std::string debug_text(const std::vector<SerialPortEntry>& ports);

}  // namespace qz::serial
