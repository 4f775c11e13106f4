#include "python/msg_resp_callback.h"

#include "python/error_text.h"
#include "utils/log.h"

namespace qz::py {
namespace {

constexpr const char* kTarget = "qz_device_sdk::python::msg_resp_callback";

// Holds the reference; the last copy may be dropped on a worker thread, so the reference is let
// go under the interpreter lock (or leaked once the interpreter is shutting down).
struct Callable {
  Ref func;
  ~Callable() {
    Gil gil;
    if (gil.held())
      func = Ref();
    else
      func.release();
  }
};

}  // namespace

std::shared_ptr<const MsgRespCallback> python_msg_resp_callback(Ref func) {
  auto callable = std::make_shared<Callable>(Callable{std::move(func)});
  return std::make_shared<const MsgRespCallback>([callable](const std::string& device_id, const std::string& json) {
    Gil gil;
    if (!gil.held()) return;
    PyObject* id = PyUnicode_FromStringAndSize(device_id.data(), Py_ssize_t(device_id.size()));
    PyObject* text = id ? PyUnicode_FromStringAndSize(json.data(), Py_ssize_t(json.size())) : nullptr;
    PyObject* result = text ? PyObject_CallFunctionObjArgs(callable->func.get(), id, text, nullptr) : nullptr;
    Py_XDECREF(text);
    Py_XDECREF(id);
    if (result == nullptr) {
      // The stream goes on; the error is only reported.
      const std::string error = fetch_error_debug_text();
      QZ_ERROR(kTarget, "Error calling callback: {}", error);
    }
    Py_XDECREF(result);
  });
}

}  // namespace qz::py
