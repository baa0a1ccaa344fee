/*
 * Converts discovery packets to and from JSON. Writing emits an object with the nine keys named as
 * in kKeys. Reading accepts that object or an array of the values in kKeys order. Both forms go
 * through read_key by key index, so they share one set of checks.
 */
#include "core/discovery/datagram.hpp"

#include <array>

#include "core/state/app_core.hpp"
#include "core/state/peers.hpp"
#include "core/util/json.hpp"

namespace corvanta {
namespace {

constexpr std::array<std::string_view, 9> kKeys = {"v",  "id",           "name",  "type", "port",
                                                   "fp", "discoverable", "probe", "reply"};
// Keys before this index are required; probe and reply may be absent and then stay false.
constexpr std::size_t kRequired = 7;

Result<DeviceType> read_packet_type(const Json& v) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    // An object holding one key with a null value also names a type, and that key is read as the
    // name.
    name = v.begin().key();
  } else {
    return fail("invalid type for `type`: " + json_kind(v));
  }
  auto t = device_type_from_name(name);
  if (!t) return fail("unknown device type `" + name + "`");
  return *t;
}

Result<void> read_key(DiscoveryPacket& p, std::size_t i, const Json& v) {
  const std::string_view key = kKeys[i];
  auto put = [](auto r, auto& dst) -> Result<void> {
    if (!r) return fail(r.error());
    // The bound given to read_unsigned keeps this cast in range: 65535 for port, the uint32
    // maximum for v.
    dst = static_cast<std::remove_reference_t<decltype(dst)>>(*r);
    return ok();
  };
  switch (i) {
    case 0: return put(read_unsigned(v, key, 4294967295u), p.v);
    case 1: return put(read_string(v, key), p.id);
    case 2: return put(read_string(v, key), p.name);
    case 3: return put(read_packet_type(v), p.type);
    case 4: return put(read_unsigned(v, key, 65535), p.port);
    case 5: return put(read_string(v, key), p.fp);
    case 6: return put(read_bool(v, key), p.discoverable);
    case 7: return put(read_bool(v, key), p.probe);
    // Index 8, reply; read_key is only called with indices below kKeys.size().
    default: return put(read_bool(v, key), p.reply);
  }
}

}  // namespace

Result<std::string> discovery_packet_json(const DiscoveryPacket& p) {
  OJson o = OJson::object();
  o["v"] = p.v;
  o["id"] = p.id;
  o["name"] = p.name;
  o["type"] = std::string(device_type_name(p.type));
  o["port"] = p.port;
  o["fp"] = p.fp;
  o["discoverable"] = p.discoverable;
  o["probe"] = p.probe;
  o["reply"] = p.reply;
  std::string out;
  out.reserve(128);
  try {
    // Strict: a name that is not UTF-8 must not go out repaired under another name.
    out = o.dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
  } catch (const std::exception& e) {
    // The strict dump throws on text that is not valid UTF-8, and the exception becomes an error
    // result, so nothing is sent.
    return fail("discovery packet cannot be written", Error(e.what()));
  }
  return out;
}

Result<DiscoveryPacket> parse_discovery_packet(std::string_view bytes) {
  auto value = parse_strict(bytes);
  if (!value) return fail(value.error());
  DiscoveryPacket p;
  if (value->is_object()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      auto it = value->find(kKeys[i]);
      if (it == value->end()) {
        if (i < kRequired) return fail("missing field `" + std::string(kKeys[i]) + "`");
        continue;
      }
      if (auto r = read_key(p, i, *it); !r) return fail(r.error());
    }
    return p;
  }
  if (value->is_array()) {
    // An array must hold 7 to 9 values, and the missing tail stays false: e.g. 8 values set probe
    // but not reply.
    if (value->size() < kRequired || value->size() > kKeys.size()) {
      return fail("invalid length " + std::to_string(value->size()) + " for a discovery packet");
    }
    for (std::size_t i = 0; i < value->size(); ++i) {
      if (auto r = read_key(p, i, (*value)[i]); !r) return fail(r.error());
    }
    return p;
  }
  return fail("invalid type: " + json_kind(*value) + ", expected a discovery packet");
}

DiscoveryPacket own_discovery_packet(const AppCore& core, bool probe, bool reply) {
  DeviceInfo self = self_device_info(core);
  DiscoveryPacket p;
  p.id = self.id;
  p.name = self.name;
  p.type = self.type;
  p.port = self.port;
  p.fp = self.publicKeyFingerprint;
  p.discoverable = self.isDiscoverable;
  // v keeps its default, kDiscoveryPacketVersion.
  p.probe = probe;
  p.reply = reply;
  return p;
}

}  // namespace corvanta
