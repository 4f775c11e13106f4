/*
 * Builds the list of serial ports from the tty class directory under a configurable sysfs root.
 * Each entry is classified by the subsystem its device link resolves to, and USB ports get their
 * ids and optional text attributes read from the USB device directory. An entry is kept only when
 * a node of the same name exists under the dev root. The public helpers narrow that list to USB
 * ports, then to given ids or the supported adapters, and render names as compact JSON or every
 * field as log text.
 */
#include "serial/serialport.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "utils/debug_text.h"
#include "utils/json_text.h"
#include "utils/log.h"
#include "utils/utf8.h"

namespace qz::serial {
namespace fs = std::filesystem;
namespace {

// Strips ASCII whitespace at both ends, so " 0403\n" gives "0403"; an empty or all-blank string
// gives an empty one.
std::string trimmed(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(first, last - first + 1);
}

// Reads the whole attribute file; nullopt when it cannot be opened or the stream goes bad,
// otherwise the trimmed text.
std::optional<std::string> read_attribute(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return trimmed(text.str());
}

// Parses one to four hex digits of either case with no "0x" prefix, so "067b" gives 0x067B while
// "", "12345" or "0x1" give nullopt.
std::optional<std::uint16_t> read_hex_id(const fs::path& file) {
  auto text = read_attribute(file);
  if (!text) return std::nullopt;
  std::string_view s = *text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 4) return std::nullopt;
  std::uint16_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // At most four digits keep the value within 0xFFFF, so the cast never drops bits.
    v = static_cast<std::uint16_t>(v * 16 + d);
  }
  return v;
}

// The kind of the port behind tty entry `entry`, and where its USB attributes are; nullopt when
// the entry is not listed.
std::optional<SerialPortEntry> describe(const fs::path& entry, const std::string& name) {
  SerialPortEntry port;
  // A name beginning with "rfcomm" is Bluetooth without any sysfs lookup.
  if (name.rfind("rfcomm", 0) == 0) {
    port.kind = PortKind::Bluetooth;
    return port;
  }
  std::error_code ec;
  if (!fs::is_directory(entry / "device", ec)) return std::nullopt;
  // Resolving the link gives the real device directory, so its parent paths walk the actual device
  // tree.
  const fs::path device = fs::canonical(entry / "device", ec);
  if (ec) return std::nullopt;
  const fs::path subsystem = fs::canonical(device / "subsystem", ec);
  if (ec) return std::nullopt;
  const std::string bus = subsystem.filename().string();
  fs::path usb_device;
  // The USB ids sit one directory above a "usb" device and two above a "usb-serial" one.
  if (bus == "usb") {
    usb_device = device.parent_path();
  } else if (bus == "usb-serial") {
    usb_device = device.parent_path().parent_path();
  } else if (bus == "pci") {
    port.kind = PortKind::Pci;
    return port;
  } else if (bus == "pnp" || bus == "amba") {
    port.kind = PortKind::Other;
    return port;
  } else {
    // Any other bus leaves the entry out.
    return std::nullopt;
  }
  const auto vid = read_hex_id(usb_device / "idVendor");
  const auto pid = read_hex_id(usb_device / "idProduct");
  // A missing or malformed id drops the port instead of listing it with zero ids.
  if (!vid || !pid) return std::nullopt;
  port.kind = PortKind::Usb;
  port.vid = *vid;
  port.pid = *pid;
  // These three are optional: an unreadable file gives nullopt, not an error.
  port.serial_number = read_attribute(usb_device / "serial");
  port.manufacturer = read_attribute(usb_device / "manufacturer");
  port.product = read_attribute(usb_device / "product");
  return port;
}

// Renders an optional as Some("…") or None in the log text.
std::string optional_text(const std::optional<std::string>& s) {
  return s ? "Some(" + quoted_debug_text(*s) + ")" : "None";
}

constexpr std::string_view kind_name(PortKind k) {
  switch (k) {
    case PortKind::Usb: return "Usb";
    case PortKind::Pci: return "Pci";
    case PortKind::Bluetooth: return "Bluetooth";
    case PortKind::Other: return "Other";
  }
  // Reached only for a value outside the four enumerators.
  return "Other";
}

}  // namespace

// A failure opening or stepping through the directory fails the whole call, not just one entry.
Result<std::vector<SerialPortEntry>> enumerate_ports(const SysRoots& roots) {
  std::error_code ec;
  fs::directory_iterator it(roots.sysfs / "class" / "tty", ec);
  if (ec) return Error(ec.message());
  std::vector<SerialPortEntry> ports;
  // An error from increment is checked on the next pass, or after the loop when it ended the
  // iteration.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Error(ec.message());
    const std::string name = it->path().filename().string();
    auto port = describe(it->path(), name);
    if (!port) continue;
    const fs::path node = roots.dev / name;
    std::error_code node_ec;
    // A status error or a missing node skips the entry, so stale sysfs entries are not listed.
    const fs::file_status st = fs::status(node, node_ec);
    if (node_ec || st.type() == fs::file_type::not_found) continue;
    // Names are bytes; bytes that do not form UTF-8 become U+FFFD.
    const std::string& raw = node.native();
    // The name is the dev root joined with the entry's name, so a fixture root changes the prefix.
    port->port_name = lossy_utf8({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
    ports.push_back(std::move(*port));
  }
  if (ec) return Error(ec.message());
  return ports;
}

// An enumeration failure is logged at info level and yields an empty list.
std::vector<SerialPortEntry> list_usb_serial_ports(const SysRoots& roots) {
  auto all = enumerate_ports(roots);
  if (!all) {
    QZ_INFO(kSerialTarget, "Error getting available ports: {}", all.error().message);
    return {};
  }
  std::vector<SerialPortEntry> usb;
  for (SerialPortEntry& port : *all) {
    QZ_TRACE(kSerialTarget, "port: {}", debug_text(port));
    if (port.kind == PortKind::Usb) usb.push_back(std::move(port));
  }
  QZ_DEBUG(kSerialTarget, "usb ports: {}", debug_text(usb));
  return usb;
}

// rfind at position 0 is a prefix test.
bool is_supported_port(const SerialPortEntry& port) {
  if (port.kind != PortKind::Usb) return false;
  const bool known = (port.vid == 0x0403 && (port.pid == 0x6015 || port.pid == 0x6001)) ||
                     (port.vid == 0x067B && port.pid == 0x2303);
  // A matching adapter under a fixture dev root fails this prefix test and is not listed.
  return known && port.port_name.rfind("/dev/tty", 0) == 0;
}

// An empty vector gives "[]".
std::string port_names_json(const std::vector<SerialPortEntry>& ports) {
  std::string out = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i) out += ',';
    out += "{\"port_name\":";
    append_json_string(out, ports[i].port_name);
    out += '}';
  }
  out += ']';
  return out;
}

// Every listed port is USB already, so only the ids are compared; unlike list_available_ports
// there is no name prefix test.
std::string available_usb_ports(std::uint16_t vid, std::uint16_t pid, const SysRoots& roots) {
  std::vector<SerialPortEntry> kept;
  for (SerialPortEntry& port : list_usb_serial_ports(roots))
    if (port.vid == vid && port.pid == pid) kept.push_back(std::move(port));
  QZ_INFO(kSerialTarget, "Available USB ports: {}", debug_text(kept));
  return port_names_json(kept);
}

std::string list_available_ports(const SysRoots& roots) {
  std::vector<SerialPortEntry> kept;
  for (SerialPortEntry& port : list_usb_serial_ports(roots)) {
    QZ_TRACE(kSerialTarget, "Checking port: {}", debug_text(port));
    if (is_supported_port(port)) kept.push_back(std::move(port));
  }
  return port_names_json(kept);
}

// {:#06x} counts the prefix in the width, so 0x403 prints as 0x0403.
std::string debug_text(const SerialPortEntry& p) {
  if (p.kind != PortKind::Usb)
    return fmt::format("SerialPortEntry {{ port_name: {}, kind: {} }}", quoted_debug_text(p.port_name), kind_name(p.kind));
  return fmt::format(
      "SerialPortEntry {{ port_name: {}, kind: Usb, vid: {:#06x}, pid: {:#06x}, serial_number: {}, manufacturer: {}, "
      "product: {} }}",
      quoted_debug_text(p.port_name), p.vid, p.pid, optional_text(p.serial_number), optional_text(p.manufacturer),
      optional_text(p.product));
}

// Entries are joined with ", " inside square brackets.
std::string debug_text(const std::vector<SerialPortEntry>& ports) {
  std::string out = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i) out += ", ";
    out += debug_text(ports[i]);
  }
  out += ']';
  return out;
}

}  // namespace qz::serial
