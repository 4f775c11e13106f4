// Reading the dictionaries of a message whose sender chose the types: a dictionary of another type
// than the one asked for is skipped whole (never read), and the arguments after it are read as usual.
#include <dbus/dbus.h>

#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "ble/dbus.h"

namespace qz::ble::dbus {
namespace {

// A signal whose first argument is the dictionary `entry_signature` ("{sv}") with one entry made by
// `fill`, and whose second argument is the string "after".
Message with_dict(const char* entry_signature, const std::function<void(DBusMessageIter*)>& fill) {
  // Containers are opened through nested iterators, and each must be closed into its parent before
  // the next top-level argument is appended.
  Message m(dbus_message_new_signal("/t", "t.T", "Changed"));
  DBusMessageIter it, array, entry;
  dbus_message_iter_init_append(m.get(), &it);
  dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, entry_signature, &array);
  dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
  fill(&entry);
  dbus_message_iter_close_container(&array, &entry);
  dbus_message_iter_close_container(&it, &array);
  const char* after = "after";
  dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &after);
  return m;
}

template <class T>
void put(DBusMessageIter* it, int type, T value) {
  // libdbus reads a basic value through a pointer to it; for strings T is const char*, so this
  // passes a pointer to the char pointer, as libdbus expects.
  dbus_message_iter_append_basic(it, type, &value);
}

// A variant with contained signature "b"; dbus_bool_t is used because libdbus booleans are 32 bits
// wide.
void put_variant_bool(DBusMessageIter* it) {
  DBusMessageIter v;
  dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "b", &v);
  put<dbus_bool_t>(&v, DBUS_TYPE_BOOLEAN, TRUE);
  dbus_message_iter_close_container(it, &v);
}

struct DictCase {
  const char* name;
  const char* entry_signature;
  // Writes the key and value of the single entry.
  std::function<void(DBusMessageIter*)> fill;
  std::size_t read;  // properties read
};

class ReadProps : public ::testing::TestWithParam<DictCase> {};

TEST_P(ReadProps, SkipsWhatItCannotReadAndGoesOn) {
  const DictCase& c = GetParam();
  Message m = with_dict(c.entry_signature, c.fill);
  DBusMessageIter it;
  ASSERT_TRUE(dbus_message_iter_init(m.get(), &it));
  // Only the {sv} case yields an entry; in every case read_props must leave the iterator past the
  // dictionary.
  Props props = read_props(&it);
  EXPECT_EQ(props.size(), c.read);
  if (c.read) {
    EXPECT_TRUE(props.at("Powered").boolean() && *props.at("Powered").boolean());
  }
  // Reading "after" from the same iterator shows that read_props moved past the dictionary,
  // whether it read it or skipped it.
  const Value after = read_value(&it);
  ASSERT_TRUE(after.str());
  EXPECT_EQ(*after.str(), "after");
}

// An entry of `key` and the variant true.
template <class T>
std::function<void(DBusMessageIter*)> key_to_true(int type, T key) {
  // Captures key by value; string keys are literals, so the pointer stays valid for every run of
  // the test.
  return [=](DBusMessageIter* e) {
    put<T>(e, type, key);
    put_variant_bool(e);
  };
}

// The byte, int64 and object-path cases pair the right value with a key that is not a string;
// values_not_variants pairs a string key with a value that is not a variant.
INSTANTIATE_TEST_SUITE_P(
    Dbus, ReadProps,
    ::testing::Values(DictCase{"string_keys_variant_values", "{sv}", key_to_true(DBUS_TYPE_STRING, "Powered"), 1},
                      DictCase{"byte_keys", "{yv}", key_to_true<std::uint8_t>(DBUS_TYPE_BYTE, 1), 0},
                      DictCase{"int64_keys", "{xv}", key_to_true(DBUS_TYPE_INT64, dbus_int64_t(1) << 40), 0},
                      DictCase{"object_path_keys", "{ov}", key_to_true(DBUS_TYPE_OBJECT_PATH, "/Powered"), 0},
                      DictCase{"values_not_variants", "{ss}",
                               [](DBusMessageIter* e) {
                                 put<const char*>(e, DBUS_TYPE_STRING, "Powered");
                                 put<const char*>(e, DBUS_TYPE_STRING, "yes");
                               },
                               0}),
    [](const ::testing::TestParamInfo<DictCase>& i) { return std::string(i.param.name); });

TEST(ReadInterfaces, PropertiesOfTheWrongTypeLeaveTheInterfaceEmpty) {
  // The entry maps t.Adapter to a {ss} dictionary instead of properties with variant values.
  Message m = with_dict("{sa{ss}}", [](DBusMessageIter* e) {
    put<const char*>(e, DBUS_TYPE_STRING, "t.Adapter");
    DBusMessageIter props, entry;
    dbus_message_iter_open_container(e, DBUS_TYPE_ARRAY, "{ss}", &props);
    dbus_message_iter_open_container(&props, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    put<const char*>(&entry, DBUS_TYPE_STRING, "Powered");
    put<const char*>(&entry, DBUS_TYPE_STRING, "yes");
    dbus_message_iter_close_container(&props, &entry);
    dbus_message_iter_close_container(e, &props);
  });
  DBusMessageIter it;
  ASSERT_TRUE(dbus_message_iter_init(m.get(), &it));
  Interfaces ifaces = read_interfaces(&it);
  ASSERT_EQ(ifaces.size(), 1u);
  // The interface is kept, but with none of its wrongly typed properties.
  EXPECT_TRUE(ifaces.at("t.Adapter").empty());
  EXPECT_EQ(*read_value(&it).str(), "after");
}

TEST(ReadPropsOfNoDictionary, IsEmptyAndSkipped) {
  Message m(dbus_message_new_signal("/t", "t.T", "Changed"));
  const char* text = "Powered";
  const char* after = "after";
  // The first argument is a plain string where a dictionary is expected.
  dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_STRING, &after, DBUS_TYPE_INVALID);
  DBusMessageIter it;
  ASSERT_TRUE(dbus_message_iter_init(m.get(), &it));
  // read_props gives an empty result yet still steps past that string, so the next read finds
  // "after".
  EXPECT_TRUE(read_props(&it).empty());
  EXPECT_EQ(*read_value(&it).str(), "after");
}

}  // namespace
}  // namespace qz::ble::dbus
