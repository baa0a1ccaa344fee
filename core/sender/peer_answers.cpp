/*
 * Decodes the receiver's JSON answers to a send request and to an uploaded chunk. read_record
 * accepts either an object keyed by field name or an array holding the fields in key order. It
 * hands each present value, with its index, to a per-type lambda. assign turns a field reader's
 * result into a stored value or an error, and the first error stops the walk.
 */
#include <array>
#include <limits>
#include <span>

#include "core/sender/outgoing.hpp"

namespace corvanta {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// For an array, the position is the index, and the length must lie between required and the number
// of keys, so trailing optional fields may be left off. For example, an upload answer of five
// elements fills the first four fields and hashVerified. For an object, an absent key past the
// required ones is skipped, and keys not in the list are never looked at.
template <class Field>
Result<void> read_record(const Json& value, std::string_view record, std::span<const std::string_view> keys,
                         std::size_t required, Field&& field) {
  if (value.is_array()) {
    if (value.size() < required || value.size() > keys.size()) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected struct " + std::string(record));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto r = field(i, value[i]); !r) return r;
    }
    return ok();
  }
  if (!value.is_object()) return fail("invalid type: " + json_kind(value) + ", expected struct " + std::string(record));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto it = value.find(keys[i]);
    if (it == value.end()) {
      if (i < required) return fail("missing field `" + std::string(keys[i]) + "`");
      continue;
    }
    if (auto r = field(i, *it); !r) return r;
  }
  return ok();
}

template <class T>
Result<void> assign(T& dst, Result<T> r) {
  if (!r) return fail(r.error());
  dst = std::move(*r);
  return ok();
}

}  // namespace

Result<SendRequestResponse> read_send_request_response(const Json& value) {
  static constexpr std::array<std::string_view, 7> keys = {"success", "fileId", "accepted", "offset",
                                                           "chunkSize", "totalChunks", "status"};
  SendRequestResponse out;
  // All seven fields are required here, since keys.size() is passed as the required count.
  auto r = read_record(value, "SendRequestResponse", keys, keys.size(), [&](std::size_t i, const Json& v) -> Result<void> {
    switch (i) {
      case 0: return assign(out.success, read_bool(v, keys[i]));
      case 1: return assign(out.fileId, read_string(v, keys[i]));
      case 2: return assign(out.accepted, read_bool(v, keys[i]));
      case 3: return assign(out.offset, read_unsigned(v, keys[i], kU64Max));
      case 4: return assign(out.chunkSize, read_unsigned(v, keys[i], kU64Max));
      case 5: return assign(out.totalChunks, read_unsigned(v, keys[i], kU64Max));
      default: return assign(out.status, read_transfer_status(v));
    }
  });
  if (!r) return fail(r.error());
  return out;
}

Result<UploadChunkResponse> read_upload_chunk_response(const Json& value) {
  static constexpr std::array<std::string_view, 7> keys = {"success",      "fileId",         "offset",   "isCompleted",
                                                           "hashVerified", "calculatedHash", "savedPath"};
  UploadChunkResponse out;
  // Only the first four fields are required; a null in any of the last three leaves its optional
  // empty, just as a missing field would.
  auto r = read_record(value, "UploadChunkResponse", keys, 4, [&](std::size_t i, const Json& v) -> Result<void> {
    if (i >= 4 && v.is_null()) return ok();
    switch (i) {
      case 0: return assign(out.success, read_bool(v, keys[i]));
      case 1: return assign(out.fileId, read_string(v, keys[i]));
      case 2: return assign(out.offset, read_unsigned(v, keys[i], kU64Max));
      case 3: return assign(out.isCompleted, read_bool(v, keys[i]));
      case 4: {
        bool b = false;
        if (auto a = assign(b, read_bool(v, keys[i])); !a) return a;
        out.hashVerified = b;
        return ok();
      }
      default: {
        std::string s;
        if (auto a = assign(s, read_string(v, keys[i])); !a) return a;
        (i == 5 ? out.calculatedHash : out.savedPath) = std::move(s);
        return ok();
      }
    }
  });
  if (!r) return fail(r.error());
  return out;
}

}  // namespace corvanta
