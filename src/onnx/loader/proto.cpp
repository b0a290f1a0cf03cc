/*
 * Decodes protobuf-encoded ONNX model bytes into the proto record types, checking every length
 * against the bytes really there and charging the memory each decoded record takes to a
 * common::Budget. A Reader cursor walks one message's bytes. Each decode_* function hands every
 * tag through fields() to helpers for strings, varints, fixed-width values, boxed and repeated
 * messages; fields they do not take are skipped. A nested message gets a sub-Reader that shares
 * the first-error string and the budget, and nesting depth is capped by kMaxNesting. held_bytes
 * estimates the heap a record owns, so a record that is thrown away can give its charge back.
 */
#include "onnx/loader/proto.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "common/checked.h"
#include "common/utf8.h"

namespace corvane::onnx::loader::proto {
namespace {

// Counts the list's whole allocation, capacity times element size, plus what non-arithmetic
// elements own themselves; a vector<int64_t> with capacity 4 and size 2 counts 32 bytes.
template <typename T>
std::uint64_t held_list(const std::vector<T>& list) {
  std::uint64_t bytes = list.capacity() * sizeof(T);
  if constexpr (!std::is_arithmetic_v<T>) {
    for (const T& item : list) bytes += held_bytes(item);
  }
  return bytes;
}

// An empty box holds nothing; a filled one holds the boxed record itself plus whatever that record
// owns.
template <typename T>
std::uint64_t held_box(const Box<T>& box) {
  return box ? sizeof(T) + held_bytes(*box) : 0;
}

// An optional's value lives inside its owner, so only what the value owns on the heap is counted.
template <typename T>
std::uint64_t held_optional(const std::optional<T>& value) {
  return value ? held_bytes(*value) : 0;
}

}  // namespace

// A string within the capacity of an empty string keeps its characters inline and owns no heap.
// Past that, it counts its capacity plus the terminator: where that inline capacity is 15, a
// string with capacity 40 counts 41 bytes.
std::uint64_t held_bytes(const std::string& text) {
  // Up to this many characters live inside the string itself.
  static const std::size_t kInline = std::string().capacity();
  return text.capacity() > kInline ? text.capacity() + 1 : 0;
}
// Scalar members sit inside the record and are counted with it, so each overload adds up only the
// members that own heap memory.
std::uint64_t held_bytes(const StringStringEntryProto& m) { return held_bytes(m.key) + held_bytes(m.value); }
std::uint64_t held_bytes(const OperatorSetIdProto& m) { return held_bytes(m.domain); }
std::uint64_t held_bytes(const TensorShapeDimension& m) { return held_bytes(m.dim_param); }
std::uint64_t held_bytes(const TensorShapeProto& m) { return held_list(m.dim); }
// The element type is boxed, so nested sequence, optional and map types are counted recursively,
// each level adding the size of one TypeProto.
std::uint64_t held_bytes(const TypeProto& m) { return held_optional(m.shape) + held_box(m.elem); }
std::uint64_t held_bytes(const TensorProto& m) {
  return held_list(m.dims) + held_list(m.float_data) + held_list(m.int32_data) + held_list(m.string_data) +
         held_list(m.int64_data) + held_bytes(m.name) + held_bytes(m.raw_data) + held_list(m.external_data) +
         held_list(m.double_data) + held_list(m.uint64_data);
}
std::uint64_t held_bytes(const SparseTensorProto& m) {
  return held_optional(m.values) + held_optional(m.indices) + held_list(m.dims);
}
std::uint64_t held_bytes(const AttributeProto& m) {
  return held_bytes(m.name) + held_bytes(m.ref_attr_name) + held_bytes(m.s) + held_box(m.t) + held_box(m.g) +
         held_box(m.sparse_tensor) + held_box(m.tp) + held_list(m.floats) + held_list(m.ints) + held_list(m.strings) +
         held_list(m.tensors) + held_list(m.graphs) + held_list(m.sparse_tensors) + held_list(m.type_protos);
}
std::uint64_t held_bytes(const ValueInfoProto& m) { return held_bytes(m.name) + held_box(m.type); }
std::uint64_t held_bytes(const NodeProto& m) {
  return held_list(m.input) + held_list(m.output) + held_bytes(m.name) + held_bytes(m.op_type) +
         held_bytes(m.domain) + held_bytes(m.overload) + held_list(m.attribute) + held_bytes(m.doc_string);
}
std::uint64_t held_bytes(const GraphProto& m) {
  return held_list(m.node) + held_bytes(m.name) + held_list(m.initializer) + held_list(m.sparse_initializer) +
         held_list(m.input) + held_list(m.output) + held_list(m.value_info);
}
std::uint64_t held_bytes(const FunctionProto& m) {
  return held_bytes(m.name) + held_list(m.input) + held_list(m.output) + held_list(m.attribute) +
         held_list(m.attribute_proto) + held_list(m.node) + held_list(m.opset_import) + held_bytes(m.domain) +
         held_bytes(m.overload);
}
// The graph is boxed, so its GraphProto record is counted along with its contents.
std::uint64_t held_bytes(const ModelProto& m) {
  return held_list(m.opset_import) + held_box(m.graph) + held_list(m.functions);
}

namespace {

// The protobuf wire types, taken from the low three bits of each tag.
enum WireType : std::uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLen = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// A cursor over one message's bytes. Every length is checked against the bytes really there;
// the first failure is kept in `error` and ends decoding.
class Reader {
 public:
  // `base` is the start of the whole input and serves only to report absolute byte offsets.
  // `error` is shared by every reader of one decode. The budget is not set here; it comes from
  // set_budget or is copied by sub.
  Reader(const std::uint8_t* begin, const std::uint8_t* end, const std::uint8_t* base,
         std::string* error, const char* message)
      : p_(begin), end_(end), base_(base), error_(error), message_(message) {}

  bool done() const { return p_ >= end_; }
  const char* message() const { return message_; }

  // Only the first failure is kept, so callers unwinding from an inner error cannot overwrite it.
  // It always returns false, so every check can end with `return fail(...)`.
  bool fail(std::string_view what) {
    if (error_->empty()) {
      *error_ = fmt::format("{} in {} at byte {}", what, message_, p_ - base_);
    }
    return false;
  }

  // Little-endian base 128: seven bits per byte, with the high bit set on every byte but the last.
  // The bytes 0xAC 0x02 give 0x2C | (0x02 << 7) = 300.
  bool varint(std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ >= end_) return fail("truncated varint");
      const std::uint8_t b = *p_++;
      // The tenth byte lands at shift 63, where only its lowest bit fits; any of bits 1 to 6 set
      // would be lost, so the value is refused.
      if (shift == 63 && (b & 0x7E) != 0) return fail("varint overflows 64 bits");
      out |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return fail("varint longer than 10 bytes");
  }

  // The field number sits above the three wire-type bits: the tag 0x3A (58) gives field 58 >> 3 =
  // 7 and wire type 58 & 7 = 2.
  bool tag(std::uint32_t& field, std::uint32_t& wire) {
    std::uint64_t t = 0;
    if (!varint(t)) return false;
    if (t > UINT32_MAX) return fail("invalid tag");
    field = static_cast<std::uint32_t>(t >> 3);
    wire = static_cast<std::uint32_t>(t & 7);
    if (field == 0) return fail("invalid field number 0");
    return true;
  }

  // memcpy reads the four little-endian bytes without any alignment need, and they are swapped
  // only on a big-endian host.
  bool fixed32(std::uint32_t& out) {
    if (end_ - p_ < 4) return fail("truncated fixed32");
    std::memcpy(&out, p_, 4);
    if constexpr (std::endian::native == std::endian::big) out = std::byteswap(out);
    p_ += 4;
    return true;
  }

  bool fixed64(std::uint64_t& out) {
    if (end_ - p_ < 8) return fail("truncated fixed64");
    std::memcpy(&out, p_, 8);
    if constexpr (std::endian::native == std::endian::big) out = std::byteswap(out);
    p_ += 8;
    return true;
  }

  // The length is compared with the remaining count as an unsigned 64-bit value before any pointer
  // is moved, so a huge prefix is refused instead of moving the cursor past `end_`. On success the
  // cursor is past the payload, whatever the caller does with it.
  bool bytes(const std::uint8_t*& begin, const std::uint8_t*& end) {
    std::uint64_t len = 0;
    if (!varint(len)) return false;
    if (len > static_cast<std::uint64_t>(end_ - p_)) return fail("length exceeds the remaining input");
    begin = p_;
    p_ += len;
    end = p_;
    return true;
  }

  // The inner reader shares `base_`, `error_` and the budget. Offsets inside nested messages
  // therefore stay absolute, and charges made while decoding them count against the same
  // allowance.
  Reader sub(const std::uint8_t* begin, const std::uint8_t* end, const char* message) const {
    Reader inner(begin, end, base_, error_, message);
    inner.budget_ = budget_;
    return inner;
  }

  // The number of elements of the repeated field `field` from here to the end of the message,
  // the one whose tag was just read included: a list takes room for all its elements at once,
  // charged before anything is allocated. A malformed tail ends the count early; decoding then
  // reports it where it is.
  std::uint64_t count_elements(std::uint32_t field) const {
    // The scan has its own throwaway error string and no budget, so counting records no error and
    // charges nothing. It starts at the length prefix of the element whose tag was just read. For
    // a message holding three `node` entries, the count made at the first returns 3.
    std::string ignored;
    Reader scan(p_, end_, base_, &ignored, message_);
    const std::uint8_t* b = nullptr;
    const std::uint8_t* e = nullptr;
    if (!scan.bytes(b, e)) return 1;
    std::uint64_t count = 1;
    std::uint32_t f = 0;
    std::uint32_t w = 0;
    // Other fields and other wire types under the same number are stepped over but not counted.
    // Skipping at depth 0 still caps any group nesting.
    while (!scan.done() && scan.tag(f, w)) {
      if (f == field && w == kLen) ++count;
      if (!scan.skip(w, f, 0)) break;
    }
    return count;
  }

  // Counts `bytes` of decoded records against the budget.
  bool charge(std::uint64_t bytes) {
    // Without a budget every charge succeeds. A refused charge fails the whole decode with the
    // budget's limit in the message.
    if (budget_ == nullptr || budget_->charge(bytes)) return true;
    return fail(fmt::format("the decoded model would take more than {} bytes ({} times its encoded size and {} "
                            "more)",
                            budget_->limit(), kDecodeGrowth, kDecodeSlack));
  }
  // Gives back what a record that is thrown away again was charged.
  void release(std::uint64_t bytes) {
    // Used where a decoded record is discarded or reset, so the budget keeps counting only records
    // still held.
    if (budget_ != nullptr) budget_->release(bytes);
  }
  // Only the top-level reader is given a budget; every sub-reader inherits it through sub.
  void set_budget(common::Budget* budget) { budget_ = budget; }

  // Consumes one field of any wire type without keeping it. A group is walked tag by tag up to an
  // end-group tag, which must carry the same field number as its start. Each group level adds one
  // to `depth`, so group recursion stays within kMaxNesting.
  bool skip(std::uint32_t wire, std::uint32_t field, int depth) {
    std::uint64_t scratch = 0;
    std::uint32_t scratch32 = 0;
    const std::uint8_t* b = nullptr;
    const std::uint8_t* e = nullptr;
    switch (wire) {
      case kVarint: return varint(scratch);
      case kFixed64: return fixed64(scratch);
      case kFixed32: return fixed32(scratch32);
      case kLen: return bytes(b, e);
      case kStartGroup: {
        if (depth + 1 > kMaxNesting) return fail("message nesting exceeds the limit");
        while (true) {
          if (done()) return fail("unterminated group");
          std::uint32_t f = 0;
          std::uint32_t w = 0;
          if (!tag(f, w)) return false;
          if (w == kEndGroup) {
            if (f != field) return fail("mismatched end of group");
            return true;
          }
          if (!skip(w, f, depth + 1)) return false;
        }
      }
      case kEndGroup: return fail("unexpected end of group");
      default: return fail("invalid wire type");
    }
  }

 private:
  // The cursor; it only moves forward and stops at `end_`.
  const std::uint8_t* p_;
  // One past the last byte of this message, not of the whole input.
  const std::uint8_t* end_;
  // The start of the whole input; used only to compute offsets in error text.
  const std::uint8_t* base_;
  std::string* error_;
  // The message name written into error text, such as "onnx.TensorProto".
  const char* message_;
  // Null means decoding is not limited.
  common::Budget* budget_ = nullptr;
};

// Makes room for one more element of `out`, charging what the list really allocates when its
// capacity grows.
template <typename T>
bool room_for_one(Reader& r, std::vector<T>& out) {
  // The list grows by doubling, and only the added capacity is charged. At capacity 4 and size 4,
  // the capacity goes to 8 and 4 * sizeof(T) more is charged, which is 32 bytes for int64.
  if (out.size() < out.capacity()) return true;
  const std::size_t next = std::max<std::size_t>(1, out.capacity() * 2);
  if (!r.charge((next - out.capacity()) * sizeof(T))) return false;
  out.reserve(next);
  return true;
}

// Makes room for `n` more elements of `out` at once (a packed run), charging what the list grows by.
template <typename T>
bool room_for(Reader& r, std::vector<T>& out, std::size_t n) {
  // The list grows to the exact total, and only the difference is charged. With size 3, capacity 4
  // and n = 5, it reserves 8 and charges 4 * sizeof(T).
  const std::size_t needed = out.size() + n;
  if (needed <= out.capacity()) return true;
  if (!r.charge((needed - out.capacity()) * sizeof(T))) return false;
  out.reserve(needed);
  return true;
}

// Makes room for one more element of the length-delimited repeated field `field`, whose tag was
// just read: the first element takes room for every element the message holds, so the list is
// charged in full before it allocates, and a message merged into it later grows it by doubling.
// A list that keeps at most `kept` elements takes room for no more.
template <typename T>
bool room_for_element(Reader& r, std::uint32_t field, std::vector<T>& out, std::uint64_t kept = UINT64_MAX) {
  // A nonzero capacity means the list already got its room from an earlier element, so later
  // elements only grow by doubling.
  if (out.capacity() != 0) return room_for_one(r, out);
  const std::uint64_t count = std::min(r.count_elements(field), kept);
  // An overflowing product saturates to UINT64_MAX, so the charge is refused instead of wrapping
  // to a small number. With 10 dimensions and `kept` = kKeptDims, only kKeptDims are reserved.
  if (!r.charge(common::checked_mul<std::uint64_t>(count, sizeof(T)).value_or(UINT64_MAX))) return false;
  out.reserve(static_cast<std::size_t>(count));
  return true;
}

// Decodes one embedded message into `out`. A message field sent with any other wire type is
// skipped, not refused. The outer reader is already past the payload before the inner decode
// starts.
template <typename T>
bool message(Reader& r, std::uint32_t wire, std::uint32_t field, int depth, T& out,
             bool (*decode)(Reader&, T&, int), const char* name) {
  if (wire != kLen) return r.skip(wire, field, depth);
  // Checked before the payload is decoded, so deep nesting fails at the first level past the limit
  // rather than recursing further.
  if (depth + 1 > kMaxNesting) return r.fail("message nesting exceeds the limit");
  const std::uint8_t* b = nullptr;
  const std::uint8_t* e = nullptr;
  if (!r.bytes(b, e)) return false;
  Reader inner = r.sub(b, e, name);
  return decode(inner, out, depth + 1);
}

// The element is appended before it is decoded. A failure ends the whole decode anyway, so a
// half-filled last element is never used.
template <typename T>
bool repeated_message(Reader& r, std::uint32_t wire, std::uint32_t field, int depth,
                      std::vector<T>& out, bool (*decode)(Reader&, T&, int), const char* name,
                      std::uint64_t kept = UINT64_MAX) {
  if (wire != kLen) return r.skip(wire, field, depth);
  if (!room_for_element(r, field, out, kept)) return false;
  out.emplace_back();
  return message(r, wire, field, depth, out.back(), decode, name);
}

// Reports a bad string with the field number the text came from.
bool valid_text(Reader& r, std::string_view text, std::uint32_t field) {
  if (common::is_valid_utf8(text)) return true;
  return r.fail(fmt::format("invalid UTF-8 in string field {}", field));
}

// A repeated occurrence of a single string replaces the earlier value. `utf8` is false for fields
// holding raw bytes, such as raw_data.
bool string_field(Reader& r, std::uint32_t wire, std::uint32_t field, std::string& out, bool utf8) {
  if (wire != kLen) return r.skip(wire, field, 0);
  const std::uint8_t* b = nullptr;
  const std::uint8_t* e = nullptr;
  if (!r.bytes(b, e)) return false;
  const std::string_view text(reinterpret_cast<const char*>(b), static_cast<std::size_t>(e - b));
  if (utf8 && !valid_text(r, text, field)) return false;
  // A text past the inline buffer is charged once it is allocated: it takes at most twice its
  // bytes in the input.
  const std::uint64_t before = held_bytes(out);
  out.assign(text);
  const std::uint64_t after = held_bytes(out);
  // Only growth past what the string already held is charged. A shorter or inline text charges
  // nothing, and nothing is given back.
  return after <= before || r.charge(after - before);
}

// A text field that is checked and dropped.
bool dropped_text(Reader& r, std::uint32_t wire, std::uint32_t field) {
  if (wire != kLen) return r.skip(wire, field, 0);
  const std::uint8_t* b = nullptr;
  const std::uint8_t* e = nullptr;
  if (!r.bytes(b, e)) return false;
  // Invalid UTF-8 still fails the decode, although the text itself is not kept.
  return valid_text(r, std::string_view(reinterpret_cast<const char*>(b), static_cast<std::size_t>(e - b)), field);
}

// The message in `box`, charged when it is made.
template <typename T>
T* boxed(Reader& r, Box<T>& box) {
  // sizeof(T) is charged only when the box is first filled. A null result means the budget refused
  // it; the error is already recorded.
  if (!box && !r.charge(sizeof(T))) return nullptr;
  return &box.emplace();
}

// Like message, but the record lives in a box that is allocated and charged on first use.
template <typename T>
bool boxed_message(Reader& r, std::uint32_t wire, std::uint32_t field, int depth, Box<T>& box,
                   bool (*decode)(Reader&, T&, int), const char* name) {
  if (wire != kLen) return r.skip(wire, field, depth);
  T* m = boxed(r, box);
  return m != nullptr && message(r, wire, field, depth, *m, decode, name);
}

// Each occurrence appends one string. The first occurrence reserves room for all occurrences in
// the message, as room_for_element describes.
bool repeated_string(Reader& r, std::uint32_t wire, std::uint32_t field, std::vector<std::string>& out,
                     bool utf8) {
  if (wire != kLen) return r.skip(wire, field, 0);
  if (!room_for_element(r, field, out)) return false;
  out.emplace_back();
  return string_field(r, wire, field, out.back(), utf8);
}

// A field sent with another wire type is skipped rather than refused.
template <typename T>
bool varint_field(Reader& r, std::uint32_t wire, std::uint32_t field, T& out) {
  if (wire != kVarint) return r.skip(wire, field, 0);
  std::uint64_t v = 0;
  if (!r.varint(v)) return false;
  out = static_cast<T>(v);  // int32 fields keep the low 32 bits, as protobuf does
  return true;
}

// The four bytes are taken as the float's bit pattern, with no conversion.
bool float_field(Reader& r, std::uint32_t wire, std::uint32_t field, float& out) {
  if (wire != kFixed32) return r.skip(wire, field, 0);
  std::uint32_t v = 0;
  if (!r.fixed32(v)) return false;
  out = std::bit_cast<float>(v);
  return true;
}

// Takes both encodings: one unpacked varint per tag, or a packed run of varints inside one
// length-delimited payload.
template <typename T>
bool repeated_varint(Reader& r, std::uint32_t wire, std::uint32_t field, std::vector<T>& out) {
  std::uint64_t v = 0;
  if (wire == kVarint) {
    if (!r.varint(v) || !room_for_one(r, out)) return false;
    out.push_back(static_cast<T>(v));
    return true;
  }
  if (wire != kLen) return r.skip(wire, field, 0);
  const std::uint8_t* b = nullptr;
  const std::uint8_t* e = nullptr;
  if (!r.bytes(b, e)) return false;
  // One element ends at each byte without the continuation bit: room for them all at once.
  const auto count = static_cast<std::size_t>(std::count_if(b, e, [](std::uint8_t c) { return (c & 0x80) == 0; }));
  if (!room_for(r, out, count)) return false;
  Reader packed = r.sub(b, e, r.message());
  while (!packed.done()) {
    if (!packed.varint(v)) return false;
    out.push_back(static_cast<T>(v));
  }
  return true;
}

// A repeated int64 of dimensions: the first kKeptDims are kept, the rest only counted.
bool dims_field(Reader& r, std::uint32_t wire, std::uint32_t field, std::vector<std::int64_t>& out,
                std::uint64_t& extra) {
  std::uint64_t v = 0;
  // Keeps the value while fewer than kKeptDims are held; past that it only adds to `extra`, so a
  // huge dims list costs no memory.
  auto one = [&] {
    if (out.size() < kKeptDims) {
      if (!room_for_one(r, out)) return false;
      out.push_back(static_cast<std::int64_t>(v));
    } else {
      ++extra;
    }
    return true;
  };
  if (wire == kVarint) return r.varint(v) && one();
  if (wire != kLen) return r.skip(wire, field, 0);
  const std::uint8_t* b = nullptr;
  const std::uint8_t* e = nullptr;
  if (!r.bytes(b, e)) return false;
  // The packed run is not reserved at once: each kept value grows the list by doubling, and at
  // most kKeptDims are kept.
  Reader packed = r.sub(b, e, r.message());
  while (!packed.done()) {
    if (!packed.varint(v) || !one()) return false;
  }
  return true;
}

// Reads fixed-width floats and doubles, either unpacked (one per tag, using the wire type that
// matches sizeof(T)) or packed in one payload.
template <typename T>
bool repeated_fixed(Reader& r, std::uint32_t wire, std::uint32_t field, std::vector<T>& out) {
  constexpr std::uint32_t kWire = sizeof(T) == 4 ? kFixed32 : kFixed64;
  using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  auto one = [](Reader& rd, std::vector<T>& o) {
    Bits bits = 0;
    bool ok = false;
    if constexpr (sizeof(T) == 4) {
      ok = rd.fixed32(bits);
    } else {
      ok = rd.fixed64(bits);
    }
    if (ok) o.push_back(std::bit_cast<T>(bits));
    return ok;
  };
  if (wire == kWire) return room_for_one(r, out) && one(r, out);
  if (wire != kLen) return r.skip(wire, field, 0);
  const std::uint8_t* b = nullptr;
  const std::uint8_t* e = nullptr;
  if (!r.bytes(b, e)) return false;
  // A packed run of 12 bytes of floats holds 3 elements. A length of 10 cannot be whole elements
  // and is refused before anything is reserved.
  if ((e - b) % sizeof(T) != 0) return r.fail("packed field length is not a multiple of its element size");
  if (!room_for(r, out, static_cast<std::size_t>(e - b) / sizeof(T))) return false;
  Reader packed = r.sub(b, e, r.message());
  while (!packed.done()) {
    if (!one(packed, out)) return false;
  }
  return true;
}

// Runs `on_field` for every field of the message; fields it does not take are skipped.
template <typename F>
bool fields(Reader& r, int depth, F&& on_field) {
  // Runs to the end of this message's bytes. An end-group tag here has no matching start, since
  // skip consumes whole groups. `depth` is unused here; handlers pass it on to nested messages.
  while (!r.done()) {
    std::uint32_t field = 0;
    std::uint32_t wire = 0;
    if (!r.tag(field, wire)) return false;
    if (wire == kEndGroup) return r.fail("unexpected end of group");
    if (!on_field(field, wire)) return false;
  }
  (void)depth;
  return true;
}

// One key/value pair, as found in a tensor's external_data list.
bool decode_entry(Reader& r, StringStringEntryProto& m, int depth) {
  return fields(r, depth, [&](std::uint32_t f, std::uint32_t w) {
    switch (f) {
      case 1: return string_field(r, w, f, m.key, true);
      case 2: return string_field(r, w, f, m.value, true);
      default: return r.skip(w, f, depth);
    }
  });
}

// An operator-set import: a domain name and its version.
bool decode_opset(Reader& r, OperatorSetIdProto& m, int depth) {
  return fields(r, depth, [&](std::uint32_t f, std::uint32_t w) {
    switch (f) {
      case 1: return string_field(r, w, f, m.domain, true);
      case 2: return varint_field(r, w, f, m.version);
      default: return r.skip(w, f, depth);
    }
  });
}

// The value and the parameter form a oneof, so each clears the other and the last one in the input
// wins. A dimension sent with value 8 and then parameter "N" ends as Param with dim_value 0.
bool decode_dimension(Reader& r, TensorShapeDimension& m, int depth) {
  return fields(r, depth, [&](std::uint32_t f, std::uint32_t w) {
    switch (f) {
      case 1:
        if (w != kVarint) return r.skip(w, f, depth);
        m.kind = TensorShapeDimension::Kind::Value;
        m.dim_param.clear();
        return varint_field(r, w, f, m.dim_value);
      case 2:
        if (w != kLen) return r.skip(w, f, depth);
        m.kind = TensorShapeDimension::Kind::Param;
        m.dim_value = 0;
        return string_field(r, w, f, m.dim_param, true);
      default: return r.skip(w, f, depth);
    }
  });
}

// Dimensions past kKeptDims are decoded only to check their encoding. Their charge is then
// released and they are counted in `extra_dims`.
bool decode_shape(Reader& r, TensorShapeProto& m, int depth) {
  return fields(r, depth, [&](std::uint32_t f, std::uint32_t w) {
    if (f != 1) return r.skip(w, f, depth);
    if (m.dim.size() < kKeptDims) {
      return repeated_message(r, w, f, depth, m.dim, decode_dimension, "onnx.TensorShapeProto.Dimension",
                              kKeptDims);
    }
    // Still checked for a sound encoding, into a record that is thrown away.
    if (w != kLen) return r.skip(w, f, depth);
    TensorShapeDimension past;
    const bool ok = message(r, w, f, depth, past, decode_dimension, "onnx.TensorShapeProto.Dimension");
    r.release(held_bytes(past));
    ++m.extra_dims;
    return ok;
  });
}

// Declared ahead because sequence, optional and map types hold nested TypeProtos.
bool decode_type(Reader& r, TypeProto& m, int depth);

// TypeProto.Tensor and TypeProto.SparseTensor.
bool decode_tensor_type(Reader& r, TypeProto& m, int depth) {
  // Tensor and sparse-tensor types share one flat TypeProto. A repeated shape field is decoded
  // into the existing shape, so its dimensions are appended to those already read.
  return fields(r, depth, [&](std::uint32_t f, std::uint32_t w) {
    switch (f) {
      case 1: return varint_field(r, w, f, m.elem_type);
      case 2:
        if (w != kLen) return r.skip(w, f, depth);
        if (!m.shape) m.shape.emplace();
        return message(r, w, f, depth, *m.shape, decode_shape, "onnx.TensorShapeProto");
      default: return r.skip(w, f, depth);
    }
  });
}

// TypeProto.Sequence and TypeProto.Optional.
bool decode_elem_type(Reader& r, TypeProto& m, int depth) {
  // The element type is decoded into the boxed `elem`, charged when first made.
  return fields(r, depth, [&](std::uint32_t f, std::uint32_t w) {
    if (f == 1) return boxed_message(r, w, f, depth, m.elem, decode_type, "onnx.TypeProto");
    return r.skip(w, f, depth);
  });
}

// Field 1 is stored in `elem_type` and field 2 in the boxed `elem`, both on the same flat record.
bool decode_map_type(Reader& r, TypeProto& m, int depth) {
  return fields(r, depth, [&](std::uint32_t f, std::uint32_t w) {
    switch (f) {
      case 1: return varint_field(r, w, f, m.elem_type);
      case 2: return boxed_message(r, w, f, depth, m.elem, decode_type, "onnx.TypeProto");
      default: return r.skip(w, f, depth);
    }
  });
}

// Every member decodes into the same record `m`. A repeated member of the same kind merges into
// what is there. A member of another kind first gives back the old record's charge and then resets
// it.
bool decode_type(Reader& r, TypeProto& m, int depth) {
  auto member = [&](std::uint32_t f, std::uint32_t w, TypeProto::Kind kind,
                    bool (*decode)(Reader&, TypeProto&, int), const char* name) {
    if (w != kLen) return r.skip(w, f, depth);
    if (m.kind != kind) {
      // A oneof member replaces whichever member was set before.
      r.release(held_bytes(m));
      m = TypeProto{};
      m.kind = kind;
    }
    return message(r, w, f, depth, m, decode, name);
  };
  return fields(r, depth, [&](std::uint32_t f, std::uint32_t w) {
    switch (f) {
      case 1: return member(f, w, TypeProto::Kind::Tensor, decode_tensor_type, "onnx.TypeProto.Tensor");
      case 4: return member(f, w, TypeProto::Kind::Sequence, decode_elem_type, "onnx.TypeProto.Sequence");
      case 5: return member(f, w, TypeProto::Kind::Map, decode_map_type, "onnx.TypeProto.Map");
      case 9: return member(f, w, TypeProto::Kind::Optional, decode_elem_type, "onnx.TypeProto.Optional");
      case 8:
        return member(f, w, TypeProto::Kind::SparseTensor, decode_tensor_type, "onnx.TypeProto.SparseTensor");
      case 6: return dropped_text(r, w, f);  // denotation
      default: return r.skip(w, f, depth);
    }
  });
}

// Bytes fields (raw_data, string_data) skip the UTF-8 check, which only the name gets. Dims are
// capped by dims_field.
bool decode_tensor(Reader& r, TensorProto& m, int depth) {
  return fields(r, depth, [&](std::uint32_t f, std::uint32_t w) {
    switch (f) {
      case 1: return dims_field(r, w, f, m.dims, m.extra_dims);
      case 2: return varint_field(r, w, f, m.data_type);
      case 4: return repeated_fixed(r, w, f, m.float_data);
      case 5: return repeated_varint(r, w, f, m.int32_data);
      case 6: return repeated_string(r, w, f, m.string_data, false);
      case 7: return repeated_varint(r, w, f, m.int64_data);
      case 8: return string_field(r, w, f, m.name, true);
      case 9: return string_field(r, w, f, m.raw_data, false);
      case 10: return repeated_fixed(r, w, f, m.double_data);
      case 11: return repeated_varint(r, w, f, m.uint64_data);
      case 13: return repeated_message(r, w, f, depth, m.external_data, decode_entry, "onnx.StringStringEntryProto");
      case 14: return varint_field(r, w, f, m.data_location);
      default: return r.skip(w, f, depth);
    }
  });
}

// Values and indices are inline optionals, created on first use. A repeated occurrence decodes
// into the same record.
bool decode_sparse(Reader& r, SparseTensorProto& m, int depth) {
  return fields(r, depth, [&](std::uint32_t f, std::uint32_t w) {
    switch (f) {
      case 1:
        if (w != kLen) return r.skip(w, f, depth);
        if (!m.values) m.values.emplace();
        return message(r, w, f, depth, *m.values, decode_tensor, "onnx.TensorProto");
      case 2:
        if (w != kLen) return r.skip(w, f, depth);
        if (!m.indices) m.indices.emplace();
        return message(r, w, f, depth, *m.indices, decode_tensor, "onnx.TensorProto");
      case 3: return dims_field(r, w, f, m.dims, m.extra_dims);
      default: return r.skip(w, f, depth);
    }
  });
}

bool decode_graph(Reader& r, GraphProto& m, int depth);

// The attribute's value fields are all decoded as they appear; the type field is only stored and
// is not checked against them here.
bool decode_attribute(Reader& r, AttributeProto& m, int depth) {
  return fields(r, depth, [&](std::uint32_t f, std::uint32_t w) {
    switch (f) {
      case 1: return string_field(r, w, f, m.name, true);
      case 21: return string_field(r, w, f, m.ref_attr_name, true);
      case 13: return dropped_text(r, w, f);  // doc_string
      case 20: return varint_field(r, w, f, m.type);
      case 2: return float_field(r, w, f, m.f);
      case 3: return varint_field(r, w, f, m.i);
      case 4: return string_field(r, w, f, m.s, false);
      case 5: return boxed_message(r, w, f, depth, m.t, decode_tensor, "onnx.TensorProto");
      case 6: return boxed_message(r, w, f, depth, m.g, decode_graph, "onnx.GraphProto");
      case 22: return boxed_message(r, w, f, depth, m.sparse_tensor, decode_sparse, "onnx.SparseTensorProto");
      case 14: return boxed_message(r, w, f, depth, m.tp, decode_type, "onnx.TypeProto");
      case 7: return repeated_fixed(r, w, f, m.floats);
      case 8: return repeated_varint(r, w, f, m.ints);
      case 9: return repeated_string(r, w, f, m.strings, false);
      case 10: return repeated_message(r, w, f, depth, m.tensors, decode_tensor, "onnx.TensorProto");
      case 11: return repeated_message(r, w, f, depth, m.graphs, decode_graph, "onnx.GraphProto");
      case 23:
        return repeated_message(r, w, f, depth, m.sparse_tensors, decode_sparse, "onnx.SparseTensorProto");
      case 15: return repeated_message(r, w, f, depth, m.type_protos, decode_type, "onnx.TypeProto");
      default: return r.skip(w, f, depth);
    }
  });
}

// A named value with an optional boxed type.
bool decode_value_info(Reader& r, ValueInfoProto& m, int depth) {
  return fields(r, depth, [&](std::uint32_t f, std::uint32_t w) {
    switch (f) {
      case 1: return string_field(r, w, f, m.name, true);
      case 2: return boxed_message(r, w, f, depth, m.type, decode_type, "onnx.TypeProto");
      default: return r.skip(w, f, depth);
    }
  });
}

// Inputs, outputs and the node's text fields must be UTF-8. The doc_string is kept here, unlike
// the attribute's, so it is charged.
bool decode_node(Reader& r, NodeProto& m, int depth) {
  return fields(r, depth, [&](std::uint32_t f, std::uint32_t w) {
    switch (f) {
      case 1: return repeated_string(r, w, f, m.input, true);
      case 2: return repeated_string(r, w, f, m.output, true);
      case 3: return string_field(r, w, f, m.name, true);
      case 4: return string_field(r, w, f, m.op_type, true);
      case 7: return string_field(r, w, f, m.domain, true);
      case 8: return string_field(r, w, f, m.overload, true);
      case 5: return repeated_message(r, w, f, depth, m.attribute, decode_attribute, "onnx.AttributeProto");
      case 6: return string_field(r, w, f, m.doc_string, true);
      default: return r.skip(w, f, depth);
    }
  });
}

// Only the listed fields are kept; any other graph field is skipped after its encoding is checked.
bool decode_graph(Reader& r, GraphProto& m, int depth) {
  return fields(r, depth, [&](std::uint32_t f, std::uint32_t w) {
    switch (f) {
      case 1: return repeated_message(r, w, f, depth, m.node, decode_node, "onnx.NodeProto");
      case 2: return string_field(r, w, f, m.name, true);
      case 5: return repeated_message(r, w, f, depth, m.initializer, decode_tensor, "onnx.TensorProto");
      case 15:
        return repeated_message(r, w, f, depth, m.sparse_initializer, decode_sparse, "onnx.SparseTensorProto");
      case 11: return repeated_message(r, w, f, depth, m.input, decode_value_info, "onnx.ValueInfoProto");
      case 12: return repeated_message(r, w, f, depth, m.output, decode_value_info, "onnx.ValueInfoProto");
      case 13: return repeated_message(r, w, f, depth, m.value_info, decode_value_info, "onnx.ValueInfoProto");
      default: return r.skip(w, f, depth);
    }
  });
}

// Attribute names come both as plain strings and as full AttributeProtos with defaults, in
// separate lists.
bool decode_function(Reader& r, FunctionProto& m, int depth) {
  return fields(r, depth, [&](std::uint32_t f, std::uint32_t w) {
    switch (f) {
      case 1: return string_field(r, w, f, m.name, true);
      case 4: return repeated_string(r, w, f, m.input, true);
      case 5: return repeated_string(r, w, f, m.output, true);
      case 6: return repeated_string(r, w, f, m.attribute, true);
      case 11: return repeated_message(r, w, f, depth, m.attribute_proto, decode_attribute, "onnx.AttributeProto");
      case 7: return repeated_message(r, w, f, depth, m.node, decode_node, "onnx.NodeProto");
      case 9: return repeated_message(r, w, f, depth, m.opset_import, decode_opset, "onnx.OperatorSetIdProto");
      case 10: return string_field(r, w, f, m.domain, true);
      case 13: return string_field(r, w, f, m.overload, true);
      default: return r.skip(w, f, depth);
    }
  });
}

// The top-level message: IR version, opset imports, the boxed main graph and model-local
// functions. Any other field is skipped.
bool decode_model(Reader& r, ModelProto& m, int depth) {
  return fields(r, depth, [&](std::uint32_t f, std::uint32_t w) {
    switch (f) {
      case 1: return varint_field(r, w, f, m.ir_version);
      case 8: return repeated_message(r, w, f, depth, m.opset_import, decode_opset, "onnx.OperatorSetIdProto");
      case 7: return boxed_message(r, w, f, depth, m.graph, decode_graph, "onnx.GraphProto");
      case 25: return repeated_message(r, w, f, depth, m.functions, decode_function, "onnx.FunctionProto");
      default: return r.skip(w, f, depth);
    }
  });
}

}  // namespace

// Per the refusal message in Reader::charge, the limit is kDecodeGrowth times the encoded size
// plus kDecodeSlack.
common::Budget decode_budget(std::uint64_t encoded) {
  return common::Budget::proportional(encoded, kDecodeGrowth, kDecodeSlack, kDecodeSlack);
}

// Charges stay on `budget` whether decoding succeeds or fails, so the caller can read what was
// charged. The generic message is used only if the decode failed without recording an error.
std::expected<ModelProto, std::string> decode_model_proto(std::span<const std::uint8_t> bytes, common::Budget& budget) {
  std::string error;
  ModelProto model;
  Reader reader(bytes.data(), bytes.data() + bytes.size(), bytes.data(), &error, "onnx.ModelProto");
  reader.set_budget(&budget);
  if (!decode_model(reader, model, 0)) {
    return std::unexpected(error.empty() ? std::string("invalid encoding") : std::move(error));
  }
  return model;
}

// Each call gets a fresh allowance sized from these bytes alone.
std::expected<ModelProto, std::string> decode_model_proto(std::span<const std::uint8_t> bytes) {
  auto budget = decode_budget(bytes.size());
  return decode_model_proto(bytes, budget);
}

}  // namespace corvane::onnx::loader::proto
