// Something of this process for each asyncio loop that uses it (the bridge's completion queue, the
// runner of the hand calls made on the loop), kept by the loop's address. Every access holds the
// interpreter lock. An entry keeps its loop referenced, so no new loop can take a registered one's
// address. A loop that was closed never runs a callback again: when a new loop registers, the
// entries of closed loops are handed to their owner, which says whether each goes. A forked child
// starts afresh, and the parent's entries are left untouched (fork::ProcessMap).
#pragma once

#include <memory>

#include "python/py.h"
#include "utils/process_map.h"

namespace qz::py {

// Whether `loop.is_closed()`; a loop that cannot say counts as open.
inline bool loop_closed(PyObject* loop) {
  PyObject* r = PyObject_CallMethodObjArgs(loop, name<"is_closed">(), nullptr);
  const bool closed = r && PyObject_IsTrue(r) == 1;
  Py_XDECREF(r);
  clear_error();
  return closed;
}

template <class T>
class LoopRegistry {
 public:
  // Called for the entry of each loop found closed: whether the entry goes.
  using Closed = bool (*)(const std::shared_ptr<T>&);

  explicit constexpr LoopRegistry(Closed closed) noexcept : closed_(closed) {}

  std::shared_ptr<T> find(PyObject* loop) {
    std::shared_ptr<T>* entry = map_.find(loop);
    return entry ? *entry : nullptr;
  }
  // The loop's entry, made by `make()` (which may raise; nothing is registered then) when it has none.
  template <class Make>
  std::shared_ptr<T> get(PyObject* loop, Make&& make) {
    const Closed closed = closed_;
    return map_.find_or_make(
        loop, [closed](PyObject* other, const std::shared_ptr<T>& entry) { return loop_closed(other) && closed(entry); },
        make);
  }
  void erase(PyObject* loop) { map_.erase(loop); }

 private:
  Closed closed_;
  fork::ProcessMap<PyObject*, std::shared_ptr<T>> map_;
};

}  // namespace qz::py
