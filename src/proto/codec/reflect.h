// Direct access to repeated fields through reflection. The typed container accessors are marked
// deprecated in favour of the RepeatedFieldRef wrappers, which cost a virtual call per element on
// the decoding hot path; the containers they return are the message's own storage.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/repeated_field.h>

namespace qz::proto {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

inline google::protobuf::RepeatedPtrField<std::string>* mutable_strings(const google::protobuf::Reflection* r,
                                                                        google::protobuf::Message& msg,
                                                                        const google::protobuf::FieldDescriptor* fd) {
  return r->MutableRepeatedPtrField<std::string>(&msg, fd);
}

template <class T>
google::protobuf::RepeatedField<T>* mutable_values(const google::protobuf::Reflection* r, google::protobuf::Message& msg,
                                                   const google::protobuf::FieldDescriptor* fd) {
  return r->MutableRepeatedField<T>(&msg, fd);
}

template <class T>
const google::protobuf::RepeatedField<T>& repeated_values(const google::protobuf::Reflection* r,
                                                          const google::protobuf::Message& msg,
                                                          const google::protobuf::FieldDescriptor* fd) {
  return r->GetRepeatedField<T>(msg, fd);
}

inline const google::protobuf::RepeatedPtrField<std::string>& repeated_strings(
    const google::protobuf::Reflection* r, const google::protobuf::Message& msg,
    const google::protobuf::FieldDescriptor* fd) {
  return r->GetRepeatedPtrField<std::string>(msg, fd);
}

#pragma GCC diagnostic pop

}  // namespace qz::proto
