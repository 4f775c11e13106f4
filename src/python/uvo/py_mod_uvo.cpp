// The `uvo` module's device class and functions: PyUvoDevice, which converts its arguments and hands
// them to the kit device of src/uvo, and the sample buffers' limits, clearers and readers.
#include <cstdint>
#include <vector>

#include "python/binder/builder.h"
#include "python/binder/enum_class.h"
#include "python/py_msg_parser.h"
#include "python/py_serial.h"
#include "python/registry.h"
#include "uvo/data.h"
#include "uvo/device.h"
#include "uvo/sample_buffer.h"
#include "uvo/sample_rows.h"

namespace qz::py {

struct PyUvoDevice {
  uvo::Device device;
};

QZ_DECLARE_PROCESS_BOUND_PY_CLASS(PyUvoDevice);

namespace {

PyUvoDevice make_device(CString port_name, std::uint32_t baudrate) {
  return PyUvoDevice{uvo::Device(std::move(port_name), baudrate)};
}

Pinned<void> start_data_stream(const PyUvoDevice& self, MutArg<MessageParser> py_parser) {
  return start_serial_data_stream(self.device.port(), *py_parser);
}

// ---- requests: framed by the device when called, written by the port's worker ----

Pinned<void> pinned(uvo::RequestWrite request) { return pinned_write(std::move(request.executor), std::move(request.write)); }

template <uvo::RequestWrite (uvo::Device::*Request)() const>
Pinned<void> request(const PyUvoDevice& self) {
  return pinned((self.device.*Request)());
}

Pinned<void> set_flex_config(const PyUvoDevice& self, uvo::SamplingRate fs) {
  return pinned(self.device.set_flex_config(fs));
}
Pinned<void> set_afe_config(const PyUvoDevice& self, uvo::AfeSampleRate fs, std::uint32_t channel_bits) {
  return pinned(self.device.set_afe_config(fs, channel_bits));
}
Pinned<void> set_imu_config(const PyUvoDevice& self, uvo::UvoImuSampleRate fs) {
  return pinned(self.device.set_imu_config(fs));
}

// ---- the sample buffers ----

void set_flex_limit(std::uint64_t buff_len) { flex_buffer().set_limit(buff_len); }
void set_afe_limit(std::uint64_t buff_len) { afe_buffer().set_limit(buff_len); }
void set_imu_limit(std::uint64_t imu_buffer_len) { imu_buffer().set_limit(imu_buffer_len); }
void set_mag_limit(std::uint64_t mag_buffer_len) { mag_buffer().set_limit(mag_buffer_len); }

void clear_flex() { flex_buffer().clear(); }
void clear_afe() { afe_buffer().clear(); }
void clear_imu() { imu_buffer().clear(); }
void clear_mag() { mag_buffer().clear(); }

Ref item(double v) { return owned(PyFloat_FromDouble(v)); }
Ref item(std::int64_t v) { return owned(PyLong_FromLongLong(v)); }

// The packets taken, oldest first, each made a list by `to_row`; decoded after the buffer's lock
// was let go, then given back to the buffer. A row holds only numbers, so it can take part in no
// reference cycle: it is kept out of the cyclic collector, which would otherwise walk every row of
// a large read again and again. A malformed packet's Error record is written as its row is made.
template <class Value>
Ref rows(SampleBuffer& buffer, std::uint64_t take, bool clean, void (*to_row)(const SamplePacket&, std::vector<Value>&)) {
  auto packets = buffer.take(take, clean);
  struct GiveBack {
    SampleBuffer& buffer;
    std::vector<SamplePacket>& packets;
    ~GiveBack() { buffer.give_back(packets); }
  } give_back{buffer, packets};
  Ref out = owned(PyList_New(Py_ssize_t(packets.size())));
  std::vector<Value> row;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    to_row(packets[i], row);
    // Read once: the calls into Python below could, for all the compiler knows, change `row`.
    const Value* values = row.data();
    const std::size_t n = row.size();
    Ref list = owned(PyList_New(Py_ssize_t(n)));
    PyObject* items = list.get();
    for (std::size_t j = 0; j < n; ++j) PyList_SetItem(items, Py_ssize_t(j), item(values[j]).release());
    PyObject_GC_UnTrack(items);
    PyList_SetItem(out.get(), Py_ssize_t(i), list.release());
  }
  return out;
}

Ref get_flex_buffer(std::uint64_t take, bool clean) { return rows(flex_buffer(), take, clean, &flex_row); }
Ref get_afe_buffer(std::uint64_t take, bool clean) { return rows(afe_buffer(), take, clean, &afe_row); }
Ref get_imu_buffer(std::uint64_t take, bool clean) { return rows(imu_buffer(), take, clean, &imu_row); }
Ref get_mag_buffer(std::uint64_t take, bool clean) { return rows(mag_buffer(), take, clean, &mag_row); }

}  // namespace

ClassSpec PyClass<PyUvoDevice>::spec() {
  return ClassBuilder<PyUvoDevice>("PyUvoDevice")
      .constructor<&make_device>({"port_name", "baudrate"})
      .method<&start_data_stream>("start_data_stream", {"py_parser"})
      .method<&request<&uvo::Device::get_dongle_info>>("get_dongle_info")
      .method<&request<&uvo::Device::get_dongle_pair_stat>>("get_dongle_pair_stat")
      .method<&request<&uvo::Device::get_dongle_pair_cfg>>("get_dongle_pair_cfg")
      .method<&request<&uvo::Device::get_device_info>>("get_device_info")
      .method<&request<&uvo::Device::get_port_stat>>("get_port_stat")
      .method<&request<&uvo::Device::get_sensor_cfg>>("get_sensor_cfg")
      .method<&request<&uvo::Device::start_sensor_data_stream>>("start_sensor_data_stream")
      .method<&request<&uvo::Device::stop_sensor_data_stream>>("stop_sensor_data_stream")
      .method<&set_flex_config>("set_flex_config", {"fs"})
      .method<&set_afe_config>("set_afe_config", {"fs", "channel_bits"})
      .method<&set_imu_config>("set_imu_config", {"fs"})
      .build();
}

namespace reg {

void add_py_uvo_device(PyObject* m) { add_class<PyUvoDevice>(m); }

void add_uvo_functions(PyObject* m) {
  // From here on the message streams hand kit messages to the sample buffers and the callback.
  route_kit_messages();
  add_function(m, function_def<&set_flex_limit>("uvo_set_flex_buffer_cfg", {"buff_len"}));
  add_function(m, function_def<&set_afe_limit>("uvo_set_afe_buffer_cfg", {"buff_len"}));
  add_function(m, function_def<&set_imu_limit>("uvo_set_imu_buffer_cfg", {"imu_buffer_len"}));
  add_function(m, function_def<&set_mag_limit>("uvo_set_mag_buffer_cfg", {"mag_buffer_len"}));
  add_function(m, function_def<&clear_flex>("uvo_clear_flex_buffer"));
  add_function(m, function_def<&clear_afe>("uvo_clear_afe_buffer"));
  add_function(m, function_def<&clear_imu>("uvo_clear_imu_buffer"));
  add_function(m, function_def<&clear_mag>("uvo_clear_mag_buffer"));
  add_function(m, function_def<&get_flex_buffer>("get_flex_buffer", {"take", "clean"}));
  add_function(m, function_def<&get_afe_buffer>("get_afe_buffer", {"take", "clean"}));
  add_function(m, function_def<&get_imu_buffer>("get_imu_buffer", {"take", "clean"}));
  add_function(m, function_def<&get_mag_buffer>("get_mag_buffer", {"take", "clean"}));
}

}  // namespace reg
}  // namespace qz::py
