/*
 * Converts DeviceInfo records to and from JSON using two name tables. kTypeNames maps each
 * DeviceType, by its enum position, to its wire name. kFields lists the record's keys in declared
 * order, so a field index means the same in read_field, in read_object's required-key check and in
 * the positional array form. Writers build the object key by key. Readers go through read_field
 * for each field; a lenient flag also accepts a type written as a one-key object.
 */
#include "core/state/device_info.hpp"

#include <array>

namespace corvanta {
namespace {

// Indexed by the DeviceType value, so the order must match the enum: Android is 0 and Unknown is
// 4.
constexpr std::array<std::string_view, 5> kTypeNames = {"android", "pc_windows", "pc_mac", "pc_linux", "unknown"};
// The first six entries are the required keys; read_object and the array form both depend on that
// position.
constexpr std::array<std::string_view, 11> kFields = {"id",       "name",           "type",     "ip",
                                                      "port",     "publicKeyFingerprint", "lastSeen",
                                                      "isDiscoverable", "isPaired", "isTrusted", "isManual"};

// With allow_object_form, {"pc_mac": null} reads as pc_mac: only the single key is looked at and
// its value is ignored. Names must match exactly.
Result<DeviceType> read_type(const Json& v, bool allow_object_form) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (allow_object_form && v.is_object() && v.size() == 1) {
    name = v.begin().key();
  } else {
    return fail("invalid type for `type`: " + json_kind(v) + ", expected a device type");
  }
  auto t = device_type_from_name(name);
  if (!t) {
    return fail("unknown variant `" + name +
                "` for `type`, expected one of `android`, `pc_windows`, `pc_mac`, `pc_linux`, `unknown`");
  }
  return *t;
}

// Field `i` (declared order) from `v` into `d`.
Result<void> read_field(DeviceInfo& d, std::size_t i, const Json& v, bool lenient) {
  const std::string_view key = kFields[i];
  // Moves a successful read into the field; on error the field keeps its value and the error is
  // passed up.
  auto put = [](auto r, auto& dst) -> Result<void> {
    if (!r) return fail(r.error());
    dst = std::move(*r);
    return ok();
  };
  switch (i) {
    case 0: return put(read_string(v, key), d.id);
    case 1: return put(read_string(v, key), d.name);
    case 2: return put(read_type(v, lenient), d.type);
    case 3: return put(read_string(v, key), d.ip);
    case 4: {
      // read_unsigned rejects values above 65535, so the narrowing cast below cannot wrap.
      auto r = read_unsigned(v, key, 65535);
      if (!r) return fail(r.error());
      d.port = static_cast<std::uint16_t>(*r);
      return ok();
    }
    case 5: return put(read_string(v, key), d.publicKeyFingerprint);
    case 6: return put(read_i64(v, key), d.lastSeen);
    case 7: return put(read_bool(v, key), d.isDiscoverable);
    case 8: return put(read_bool(v, key), d.isPaired);
    case 9: return put(read_bool(v, key), d.isTrusted);
    // Index 10, isManual; callers pass only indices below kFields.size().
    default: return put(read_bool(v, key), d.isManual);
  }
}

Result<DeviceInfo> read_object(const Json& obj, bool lenient) {
  DeviceInfo d;
  // Only the known keys are looked up, so unknown keys are skipped. A missing required key (index
  // below 6) fails; a missing lastSeen or flag keeps the struct default, e.g. isDiscoverable stays
  // true.
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    auto it = obj.find(kFields[i]);
    if (it == obj.end()) {
      if (i < 6) return fail("missing field `" + std::string(kFields[i]) + "`");
      continue;  // optional: the default stands
    }
    if (auto r = read_field(d, i, *it, lenient); !r) return fail(r.error());
  }
  return d;
}

template <class J>
J device_to(const DeviceInfo& d) {
  J o = J::object();
  o["id"] = d.id;
  o["name"] = d.name;
  o["type"] = std::string(kTypeNames[static_cast<std::size_t>(d.type)]);
  o["ip"] = d.ip;
  o["port"] = d.port;
  o["publicKeyFingerprint"] = d.publicKeyFingerprint;
  o["lastSeen"] = d.lastSeen;
  o["isDiscoverable"] = d.isDiscoverable;
  o["isPaired"] = d.isPaired;
  o["isTrusted"] = d.isTrusted;
  o["isManual"] = d.isManual;
  return o;
}

}  // namespace

std::string_view device_type_name(DeviceType t) { return kTypeNames[static_cast<std::size_t>(t)]; }

std::optional<DeviceType> device_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
    if (kTypeNames[i] == name) return static_cast<DeviceType>(i);
  }
  return std::nullopt;
}

OJson device_info_json(const DeviceInfo& d) { return device_to<OJson>(d); }
Json device_info_value(const DeviceInfo& d) { return device_to<Json>(d); }

std::string device_list_json(const std::vector<DeviceInfo>& devices) {
  std::string out = "[";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    // A comma goes before every record but the first; an empty vector gives "[]".
    if (i) out += ',';
    out += dump(device_info_json(devices[i]));
  }
  out += ']';
  return out;
}

Result<DeviceInfo> read_device_info(const Json& value) {
  if (!value.is_object()) return fail("invalid type: " + json_kind(value) + ", expected struct DeviceInfo");
  return read_object(value, false);
}

Result<DeviceInfo> device_info_from_value(const Json& value) {
  if (value.is_object()) return read_object(value, true);
  if (value.is_array()) {
    // Accepts 6 to 11 positional values, read by index as in kFields; trailing flags left out keep
    // their defaults.
    if (value.size() < 6) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected struct DeviceInfo with 11 elements");
    }
    if (value.size() > kFields.size()) return fail("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    DeviceInfo d;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto r = read_field(d, i, value[i], true); !r) return fail(r.error());
    }
    return d;
  }
  return fail("invalid type: " + json_kind(value) + ", expected struct DeviceInfo");
}

}  // namespace corvanta
