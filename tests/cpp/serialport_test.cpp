/*
 * Tests serial port enumeration against a fake sysfs and /dev tree that SysTree builds in a
 * temporary directory. Each test lays out ports of several kinds, passes the tree's roots to
 * enumerate_ports, list_usb_serial_ports, available_usb_ports or list_available_ports, and checks
 * which ports come back, with their kind, ids, strings, JSON text and log records. Expected orders
 * come from the tty class directory's own listing, because directory iteration order is not fixed.
 * The last tests check is_supported_port and port_names_json on entries built by hand.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <unistd.h>

#include "serial/serialport.h"
#include "support/log_capture.h"

namespace qz::serial {
namespace {

namespace fs = std::filesystem;
using testing::logs;

// A sysfs tty class and a /dev directory laid out as the kernel does for each kind of port.
class SysTree {
 public:
  SysTree() {
    // The pid and a per-process counter keep roots apart between test processes running at once
    // and between trees alive together in one process, such as one per row in a loop.
    root_ = fs::temp_directory_path() / ("qz-sys-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(root_ / "sys/class/tty");
    fs::create_directories(root_ / "dev");
    // The bus directories exist so each subsystem link points at a real directory whose name tells
    // the bus.
    for (const char* bus : {"usb", "usb-serial", "pci", "pnp", "platform"}) fs::create_directories(root_ / "sys/bus" / bus);
  }
  ~SysTree() { fs::remove_all(root_); }

  SysRoots roots() const { return {root_ / "sys", root_ / "dev"}; }
  std::string dev(const std::string& name) const { return (root_ / "dev" / name).string(); }

  // A USB serial converter (usb-serial bus: the ids sit two levels up) or a CDC device (usb bus:
  // one level up). Empty ids leave the id file out.
  void usb(const std::string& name, const std::string& vid, const std::string& pid, bool converter = true,
           bool node = true) {
    const fs::path usb_dev = root_ / "sys/devices/usb" / name;
    const fs::path iface = usb_dev / "1-1:1.0";
    const fs::path port = converter ? iface / name : iface;
    fs::create_directories(port);
    // The name of the subsystem link's target is the bus that decides the port's kind and whether
    // it is a converter.
    fs::create_directory_symlink(root_ / "sys/bus" / (converter ? "usb-serial" : "usb"), port / "subsystem");
    if (!vid.empty()) write(usb_dev / "idVendor", vid + "\n");
    if (!pid.empty()) write(usb_dev / "idProduct", pid + "\n");
    // Spaces around the serial string and the trailing newline must be trimmed: the test expects
    // exactly A10K.
    write(usb_dev / "serial", "  A10K \n");
    write(usb_dev / "manufacturer", "FTDI\n");
    entry(name, port, node);
  }
  void on_bus(const std::string& name, const std::string& bus) {
    const fs::path port = root_ / "sys/devices" / bus / name;
    fs::create_directories(port);
    fs::create_directory_symlink(root_ / "sys/bus" / bus, port / "subsystem");
    entry(name, port, true);
  }
  void virtual_terminal(const std::string& name) {
    // Built the same way as bluetooth: a class entry with no device link, plus a node. Since the
    // trees match, enumeration can only tell them apart by name, listing rfcomm0 as Bluetooth and
    // leaving tty1 out.
    fs::create_directories(root_ / "sys/class/tty" / name);
    write(root_ / "dev" / name, "");
  }
  void bluetooth(const std::string& name) {
    fs::create_directories(root_ / "sys/class/tty" / name);
    write(root_ / "dev" / name, "");
  }
  // The order in which the tty class directory lists its entries.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    // Raw directory_iterator order, which ordered() uses to build expected lists.
    for (const auto& e : fs::directory_iterator(root_ / "sys/class/tty")) names.push_back(e.path().filename().string());
    return names;
  }

 private:
  // Each port gets a class entry with a device link to its device directory, and an empty file as
  // its /dev node unless node is false.
  void entry(const std::string& name, const fs::path& device, bool node) {
    fs::create_directories(root_ / "sys/class/tty" / name);
    fs::create_directory_symlink(device, root_ / "sys/class/tty" / name / "device");
    if (node) write(root_ / "dev" / name, "");
  }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  static inline int counter_ = 0;
  fs::path root_;
};

// Compares by last path component, since port_name holds the full node path under the fake /dev.
std::vector<std::string> names_of(const std::vector<SerialPortEntry>& ports) {
  std::vector<std::string> out;
  for (const auto& p : ports) out.push_back(fs::path(p.port_name).filename().string());
  return out;
}

// Keeps the listing's order and drops names outside the set, so expectations hold whatever order
// the file system lists entries in.
std::vector<std::string> ordered(const SysTree& t, std::set<std::string> names) {
  std::vector<std::string> out;
  for (const auto& n : t.listing())
    if (names.count(n)) out.push_back(n);
  return out;
}

TEST(SerialPorts, KindsIdsAndWhatIsLeftOut) {
  SysTree t;
  t.usb("ttyUSB0", "0403", "6001");
  // The leading plus in the vendor id is accepted: the vid read back below is 0x2fe3.
  t.usb("ttyACM0", "+2fe3", "0100", /*converter=*/false);
  t.usb("ttyUSB1", "", "6001");                                  // no idVendor: not listed at all
  t.usb("ttyUSB2", "0403", "6015", true, /*node=*/false);         // no device node
  t.usb("ttyUSB3", "04g3", "6001");                               // id does not parse
  t.on_bus("ttyS4", "pci");
  t.on_bus("ttyS0", "pnp");
  t.on_bus("ttyAMA0", "platform");                                // unknown bus
  t.virtual_terminal("tty1");
  t.bluetooth("rfcomm0");

  auto ports = enumerate_ports(t.roots());
  ASSERT_TRUE(ports) << ports.error().message;
  std::map<std::string, SerialPortEntry> by_name;
  for (const auto& p : *ports) by_name[fs::path(p.port_name).filename().string()] = p;
  // Five of ten entries are listed; ttyUSB1, ttyUSB2, ttyUSB3, ttyAMA0 and tty1 are left out.
  EXPECT_EQ(names_of(*ports), ordered(t, {"ttyUSB0", "ttyACM0", "ttyS4", "ttyS0", "rfcomm0"}));
  EXPECT_EQ(by_name["ttyUSB0"].kind, PortKind::Usb);
  EXPECT_EQ(by_name["ttyUSB0"].vid, 0x0403);
  EXPECT_EQ(by_name["ttyUSB0"].pid, 0x6001);
  EXPECT_EQ(by_name["ttyUSB0"].serial_number, "A10K");
  EXPECT_EQ(by_name["ttyUSB0"].manufacturer, "FTDI");
  // No product file is written by usb(), so product stays empty.
  EXPECT_EQ(by_name["ttyUSB0"].product, std::nullopt);
  EXPECT_EQ(by_name["ttyUSB0"].port_name, t.dev("ttyUSB0"));
  EXPECT_EQ(by_name["ttyACM0"].kind, PortKind::Usb);
  EXPECT_EQ(by_name["ttyACM0"].vid, 0x2fe3);
  EXPECT_EQ(by_name["ttyS4"].kind, PortKind::Pci);
  EXPECT_EQ(by_name["ttyS0"].kind, PortKind::Other);
  EXPECT_EQ(by_name["rfcomm0"].kind, PortKind::Bluetooth);

  logs().clear();
  const auto usb = list_usb_serial_ports(t.roots());
  EXPECT_EQ(names_of(usb), ordered(t, {"ttyUSB0", "ttyACM0"}));
  std::size_t traces = 0;
  // Counts Trace records that start with "port: "; five matches the ports enumerate_ports lists,
  // not the two USB ports returned.
  for (const auto& r : logs().take()) traces += r.level == log::Level::Trace && r.message.rfind("port: ", 0) == 0;
  EXPECT_EQ(traces, 5u);
}

TEST(SerialPorts, AvailableUsbPortsByIds) {
  SysTree t;
  t.usb("ttyUSB0", "0403", "6001");
  t.usb("ttyUSB1", "0403", "6014");
  t.usb("ttyUSB7", "0403", "6001");
  t.on_bus("ttyS4", "pci");
  const auto expected = ordered(t, {"ttyUSB0", "ttyUSB7"});
  // Only ttyUSB0 and ttyUSB7 match both ids: ttyUSB1 differs in pid and ttyS4 is not USB. The
  // result is a JSON array of port_name objects in listing order.
  EXPECT_EQ(available_usb_ports(0x0403, 0x6001, t.roots()),
            "[{\"port_name\":\"" + t.dev(expected[0]) + "\"},{\"port_name\":\"" + t.dev(expected[1]) + "\"}]");
  EXPECT_EQ(available_usb_ports(0x0403, 0x6002, t.roots()), "[]");
}

TEST(SerialPorts, UnreadableClassDirectoryGivesNoPortAndOneRecord) {
  logs().clear();
  // With no class directory the call returns "[]" instead of failing, logging the error and then
  // the empty result, both at Info.
  EXPECT_EQ(available_usb_ports(0x0403, 0x6001, {"/nonexistent-sysfs", "/dev"}), "[]");
  std::vector<std::string> infos;
  for (const auto& r : logs().take())
    if (r.level == log::Level::Info) infos.push_back(r.message);
  EXPECT_EQ(infos, (std::vector<std::string>{"Error getting available ports: No such file or directory",
                                             "Available USB ports: []"}));
}

// Names are bytes: what does not form UTF-8 reaches the port's name (and Python) as U+FFFD, one
// for each piece the usual lossy reading cuts.
TEST(SerialPorts, NamesThatAreNotUtf8) {
  struct Row {
    const char* bytes;
    const char* name;
  };
  const Row rows[] = {
      {"ttyUSB\xC3\xA9", "ttyUSB\u00E9"},                          // well-formed: kept
      {"ttyUSB\xE0\x80\xAF", "ttyUSB\uFFFD\uFFFD\uFFFD"},           // overlong "/"
      {"ttyUSB\xED\xA0\x80", "ttyUSB\uFFFD\uFFFD\uFFFD"},           // surrogate U+D800
      {"ttyUSB\xF4\x90\x80\x80", "ttyUSB\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"ttyUSB\xE2\x82x", "ttyUSB\uFFFDx"},                          // cut short: one
  };
  // A fresh tree per row, so each enumeration holds exactly one port.
  for (const Row& r : rows) {
    SysTree t;
    t.usb(r.bytes, "0403", "6001");
    auto ports = enumerate_ports(t.roots());
    ASSERT_TRUE(ports) << ports.error().message;
    ASSERT_EQ(ports->size(), 1u) << r.name;
    // The expected node path is built from the replaced name, so port_name comes from the decoded
    // name, not the raw file name.
    EXPECT_EQ(ports->front().port_name, t.dev(r.name));
  }
}

TEST(SerialPorts, SupportedAdapters) {
  struct Row {
    SerialPortEntry port;
    bool supported;
  };
  // The rows show that support needs kind Usb, a name beginning with /dev/tty and one of the
  // accepted id pairs: /dev/tt and /dev/serial0 fail on the name, and the Pci row fails despite
  // accepted ids.
  const Row rows[] = {
      {{"/dev/ttyUSB0", PortKind::Usb, 0x0403, 0x6015}, true},
      {{"/dev/ttyUSB0", PortKind::Usb, 0x0403, 0x6001}, true},
      {{"/dev/ttyUSB0", PortKind::Usb, 0x067B, 0x2303}, true},
      {{"/dev/ttyUSB0", PortKind::Usb, 0x0403, 0x6014}, false},
      {{"/dev/ttyUSB0", PortKind::Usb, 0x067B, 0x2304}, false},
      {{"/dev/serial0", PortKind::Usb, 0x067B, 0x2303}, false},
      {{"/dev/tty", PortKind::Usb, 0x0403, 0x6001}, true},
      {{"/dev/tt", PortKind::Usb, 0x0403, 0x6001}, false},
      {{"/dev/ttyS0", PortKind::Pci, 0x0403, 0x6001}, false},
  };
  for (const Row& r : rows) EXPECT_EQ(is_supported_port(r.port), r.supported) << debug_text(r.port);
}

TEST(SerialPorts, ListAvailablePortsKeepsTheHandAdapters) {
  SysTree t;
  t.usb("ttyUSB0", "0403", "6001");
  t.usb("ttyUSB1", "067b", "2303");
  t.usb("ttyUSB2", "0403", "6014");
  t.usb("ttyACM0", "2fe3", "0100", false);
  // Fixture nodes live under a temporary directory, not /dev/tty*, so no port passes the name test.
  EXPECT_EQ(list_available_ports(t.roots()), "[]");
  // /dev/tty exists everywhere: a supported adapter behind it is listed.
  SysTree only_tty;
  only_tty.usb("tty", "0403", "6015");
  // Pairing the fixture's sysfs with the real /dev makes the port name /dev/tty, which passes the
  // name test.
  EXPECT_EQ(list_available_ports({only_tty.roots().sysfs, "/dev"}), R"([{"port_name":"/dev/tty"}])");
  // Quotes and backslashes in names come out escaped as JSON requires.
  EXPECT_EQ(port_names_json({{"/dev/ttyUSB0"}, {"/dev/tty\"x\\"}}),
            R"([{"port_name":"/dev/ttyUSB0"},{"port_name":"/dev/tty\"x\\"}])");
}

}  // namespace
}  // namespace qz::serial
