/*
 * Checks the Tensor wrapper over ONNX Runtime values against what the raw C API reports: element
 * type codes, sizes and names, and allocation with its shape checks. It also covers zero-copy host
 * tensors, narrowing f32 to half types and widening back, reads checked by dtype, host clones,
 * Int64 range and prefix writes, last-row argmax, prefix aliases that keep their owner alive, and
 * adopting an existing OrtValue. A fake CUDA function table, installed through ScopedCudaRuntime,
 * backs "device" tensors with a host vector, so device writes can be checked element by element.
 * ok and err turn Results into values or into error text.
 */
#include "ort/tensor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <vector>

#include "common/half.h"
#include "ort/api.h"
#include "ort/binding.h"
#include "ort/cuda_runtime.h"

namespace corvane::ort {
namespace {

using Type = TensorElementType;
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The plain C API table at kApiVersion, used to inspect values without going through the wrapper.
const OrtApi& raw() { return *OrtGetApiBase()->GetApi(kApiVersion); }

template <typename T>
T ok(Result<T> r) {
  if (!r) ADD_FAILURE() << r.error().to_string();
  return std::move(*r);
}

// Mapping success to "<success>" lets one string comparison check either outcome.
std::string err(const auto& r) { return r ? std::string("<success>") : r.error().to_string(); }

// Element type and shape as ONNX Runtime itself sees the value.
std::pair<ONNXTensorElementDataType, std::vector<std::int64_t>> ort_view(const OrtValue* value) {
  // Every call must return a null status, which means success, and the type-and-shape info is
  // released before the copy of its data is returned.
  OrtTensorTypeAndShapeInfo* info = nullptr;
  EXPECT_EQ(raw().GetTensorTypeAndShape(value, &info), nullptr);
  ONNXTensorElementDataType type{};
  size_t rank = 0;
  EXPECT_EQ(raw().GetTensorElementType(info, &type), nullptr);
  EXPECT_EQ(raw().GetDimensionsCount(info, &rank), nullptr);
  std::vector<std::int64_t> dims(rank);
  EXPECT_EQ(raw().GetDimensions(info, dims.data(), rank), nullptr);
  raw().ReleaseTensorTypeAndShapeInfo(info);
  return {type, dims};
}

// All 14 element types the wrapper handles, used where a test must cover every one.
const Type kAllTypes[] = {Type::Float32, Type::Float16, Type::BFloat16, Type::Float8E4M3, Type::Float8E5M2,
                          Type::Int8,    Type::Int16,   Type::Int32,    Type::Int64,      Type::Uint8,
                          Type::Uint16,  Type::Uint32,  Type::Uint64,   Type::Bool};

// Each row pairs a type with its ONNX code, byte size and name. The loop also checks fmt output
// and that from_onnx maps the code back to the same type.
TEST(TensorElementTypeTest, CodesSizesAndNames) {
  struct Row {
    Type type;
    int code;
    std::size_t size;
    const char* name;
  };
  const Row rows[] = {
      {Type::Float32, 1, 4, "Float32"},    {Type::Float16, 10, 2, "Float16"},  {Type::BFloat16, 16, 2, "BFloat16"},
      {Type::Float8E4M3, 17, 1, "Float8E4M3"}, {Type::Float8E5M2, 19, 1, "Float8E5M2"}, {Type::Int8, 3, 1, "Int8"},
      {Type::Int16, 5, 2, "Int16"},        {Type::Int32, 6, 4, "Int32"},       {Type::Int64, 7, 8, "Int64"},
      {Type::Uint8, 2, 1, "Uint8"},        {Type::Uint16, 4, 2, "Uint16"},     {Type::Uint32, 12, 4, "Uint32"},
      {Type::Uint64, 13, 8, "Uint64"},     {Type::Bool, 9, 1, "Bool"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.type.onnx_code(), row.code);
    EXPECT_EQ(row.type.byte_size(), row.size);
    EXPECT_EQ(row.type.name(), row.name);
    EXPECT_EQ(fmt::format("{}", row.type), row.name);
    auto back = TensorElementType::from_onnx(row.code);
    ASSERT_TRUE(back) << row.name;
    EXPECT_EQ(*back, row.type);
  }
  // Codes that no row uses, plus a negative one, are all rejected with the code in the message.
  for (int code : {0, 8, 11, 14, 15, 18, 20, 21, 26, -1}) {
    EXPECT_EQ(err(TensorElementType::from_onnx(code)),
              fmt::format("Invalid argument: unsupported ONNX tensor element data type: {}", code));
  }
}

// A 2 by 3 tensor holds 6 elements, so ONNX Runtime must report 6 times the type's byte size; for
// Int64 that is 48 bytes.
TEST(TensorTest, AllocatesEveryElementType) {
  for (Type type : kAllTypes) {
    Tensor t = ok(Tensor::allocate_cpu({2, 3}, type));
    EXPECT_EQ(t.element_type(), type);
    EXPECT_EQ(t.element_count(), 6u);
    EXPECT_TRUE(t.is_host_accessible());
    auto [code, dims] = ort_view(t.value());
    EXPECT_EQ(code, type.onnx_code()) << type.name();
    EXPECT_EQ(dims, (std::vector<std::int64_t>{2, 3}));
    size_t bytes = 0;
    ASSERT_EQ(raw().GetTensorSizeInBytes(t.value(), &bytes), nullptr);
    EXPECT_EQ(bytes, 6 * type.byte_size()) << type.name();
  }
  // A zero-length axis is allowed; shape errors are reported.
  EXPECT_EQ(ok(Tensor::allocate_cpu({4, 0}, Type::Float32)).element_count(), 0u);
  // A negative axis is rejected before the size is computed.
  EXPECT_EQ(err(Tensor::allocate_cpu({2, -1}, Type::Int8)),
            "Invalid argument: tensor shape contains negative dimension: [2, -1]");
  // 2^40 times 2^40 is 2^80 elements, which overflows the 64-bit element count.
  EXPECT_EQ(err(Tensor::allocate_cpu({std::int64_t{1} << 40, std::int64_t{1} << 40}, Type::Int8)),
            "Invalid argument: tensor shape too large: [1099511627776, 1099511627776]");
  // The element count fits, the byte count does not.
  EXPECT_EQ(err(Tensor::allocate_cpu({std::int64_t{1} << 62}, Type::Int64)),
            "Invalid argument: tensor shape too large: [4611686018427387904]");
}

TEST(TensorTest, HostTensorsViewTheirBufferWithoutCopy) {
  std::vector<float> data{1, 2, 3, 4, 5, 6};
  const float* buffer = data.data();
  // from_f32 takes the vector by move. The data pointer equal to the old buffer shows that the
  // tensor took over the storage instead of copying it.
  Tensor t = ok(Tensor::from_f32(std::move(data), {2, 3}));
  EXPECT_EQ(ok(t.data_ptr()), buffer);
  EXPECT_EQ(t.element_count(), 6u);
  EXPECT_EQ(std::vector<std::int64_t>(t.shape().begin(), t.shape().end()), (std::vector<std::int64_t>{2, 3}));
  auto [code, dims] = ort_view(t.value());
  EXPECT_EQ(code, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  EXPECT_EQ(dims, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(ok(t.to_f32_vec()), (std::vector<float>{1, 2, 3, 4, 5, 6}));

  // Moving the tensor keeps the value and the buffer together.
  Tensor moved = std::move(t);
  EXPECT_EQ(ok(moved.data_ptr()), buffer);
  // The moved-from tensor no longer holds a value, so the buffer has exactly one owner.
  EXPECT_EQ(t.value(), nullptr);

  Tensor ids = ok(Tensor::from_i64_slice(std::vector<std::int64_t>{7, 8, 9}, {1, 3}));
  EXPECT_EQ(ok(ids.to_i64_vec()), (std::vector<std::int64_t>{7, 8, 9}));
  EXPECT_EQ(ort_view(ids.value()).first, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
  // Half-precision bits are stored as given and read back unchanged.
  Tensor half = ok(Tensor::from_f16_bits({0x3C00, 0xC000}, {2}));
  EXPECT_EQ(ort_view(half.value()).first, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16);
  EXPECT_EQ(ok(half.to_f16_bits()), (std::vector<std::uint16_t>{0x3C00, 0xC000}));
  Tensor brain = ok(Tensor::from_bf16_bits({0x3F80}, {1, 1}));
  EXPECT_EQ(ort_view(brain.value()).first, ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16);
  EXPECT_EQ(ok(brain.widen_to_f32()), (std::vector<float>{1.0f}));

  // No elements: reads give nothing.
  Tensor empty = ok(Tensor::from_f32({}, {1, 0, 4}));
  EXPECT_EQ(empty.element_count(), 0u);
  EXPECT_TRUE(ok(empty.to_f32_vec()).empty());
}

TEST(TensorTest, ShapeChecks) {
  EXPECT_EQ(err(Tensor::from_f32({1, 2, 3, 4, 5}, {2, 3})),
            "Invalid argument: data length 5 doesn't match shape [2, 3] (expected 6)");
  EXPECT_EQ(err(Tensor::from_f32({1, 2, 3, 4, 5, 6}, {2, -3})),
            "Invalid argument: tensor shape contains negative dimension: [2, -3]");
  // INT64_MAX times 4 overflows the element count.
  EXPECT_EQ(err(Tensor::from_i64({}, {std::numeric_limits<std::int64_t>::max(), 4})),
            "Invalid argument: tensor shape too large: [9223372036854775807, 4]");
  // An empty shape is a scalar with a product of 1, so exactly one value fits and two do not.
  EXPECT_EQ(err(Tensor::from_bf16_bits({1}, {})), "<success>");  // a scalar holds one value
  EXPECT_EQ(err(Tensor::from_f16_bits({1, 2}, {})), "Invalid argument: data length 2 doesn't match shape [] (expected 1)");
}

TEST(TensorTest, FromF32AsNarrowsAndWidens) {
  // The last value is a NaN whose only set mantissa bit is the lowest one.
  const std::vector<float> values{1.0f, -2.5f, kInf, 65520.0f, std::bit_cast<float>(0x7F800001u)};
  Tensor half = ok(Tensor::from_f32_as(values, {5}, Type::Float16));
  EXPECT_EQ(half.element_type(), Type::Float16);
  // 65520 lies halfway between the largest Float16 value, 65504, and 65536. Rounding to even
  // carries it past the largest finite value, so it becomes infinity (0x7C00). Both half formats
  // turn the NaN into a quiet NaN.
  EXPECT_EQ(ok(half.to_f16_bits()), (std::vector<std::uint16_t>{0x3C00, 0xC100, 0x7C00, 0x7C00, 0x7E00}));
  Tensor brain = ok(Tensor::from_f32_as(values, {5}, Type::BFloat16));
  EXPECT_EQ(ok(brain.to_bf16_bits()), (std::vector<std::uint16_t>{0x3F80, 0xC020, 0x7F80, 0x4780, 0x7FC0}));
  Tensor full = ok(Tensor::from_f32_as(values, {5}, Type::Float32));
  // Narrowing to Float32 changes nothing: the NaN keeps its exact bits.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(ok(full.to_f32_vec())[4]), 0x7F800001u);

  auto wide = ok(half.widen_to_f32());
  EXPECT_EQ(wide[0], 1.0f);
  EXPECT_EQ(wide[1], -2.5f);
  EXPECT_EQ(wide[2], kInf);
  EXPECT_TRUE(std::isnan(wide[4]));
  auto wide_b = ok(brain.widen_to_f32());
  EXPECT_EQ(wide_b[3], 65536.0f);  // 65520 rounds up to 0x4780
  // Widening BFloat16 places its 16 bits in the upper half of a float, so 0x7FC0 becomes
  // 0x7FC00000.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(wide_b[4]), 0x7FC00000u);

  // Only the floating types can be built from f32 data; the shape check is covered separately
  // below.
  EXPECT_EQ(err(Tensor::from_f32_as(values, {5}, Type::Int32)),
            "Invalid argument: cannot build a Int32 tensor from f32 data");
  EXPECT_EQ(err(Tensor::from_f32_as(values, {4}, Type::Float16)),
            "Invalid argument: data length 5 doesn't match shape [4] (expected 4)");
}

// Every typed read checks the element type. clone_to_host handles only the four types covered by
// the next test, so it rejects Int32.
TEST(TensorTest, ReadsCheckTheElementType) {
  Tensor ints = ok(Tensor::from_i64({1, 2}, {2}));
  Tensor floats = ok(Tensor::from_f32({1, 2}, {2}));
  Tensor i32 = ok(Tensor::allocate_cpu({2}, Type::Int32));
  EXPECT_EQ(err(ints.to_f32_vec()), "Invalid argument: requested f32 data from Int64 tensor");
  EXPECT_EQ(err(floats.to_i64_vec()), "Invalid argument: requested i64 data from Float32 tensor");
  EXPECT_EQ(err(floats.to_f16_bits()), "Invalid argument: requested Float16 data from Float32 tensor");
  EXPECT_EQ(err(floats.to_bf16_bits()), "Invalid argument: requested BFloat16 data from Float32 tensor");
  EXPECT_EQ(err(ints.widen_to_f32()), "Invalid argument: cannot widen Int64 tensor to f32");
  EXPECT_EQ(err(Tensor::clone_to_host(i32)), "Invalid argument: cannot clone tensor with dtype Int32");
}

// Each clone gets a buffer of its own whose bytes equal the original's, with the same type and
// shape.
TEST(TensorTest, CloneToHostCopiesEachSupportedType) {
  Tensor f32 = ok(Tensor::from_f32({1, 2, 3, 4}, {2, 2}));
  Tensor f16 = ok(Tensor::from_f16_bits({1, 2, 3, 4}, {4, 1}));
  Tensor bf16 = ok(Tensor::from_bf16_bits({5, 6}, {2}));
  Tensor i64 = ok(Tensor::from_i64({9, 8, 7}, {3}));
  Tensor* originals[] = {&f32, &f16, &bf16, &i64};
  for (Tensor* original : originals) {
    Tensor copy = ok(Tensor::clone_to_host(*original));
    EXPECT_EQ(copy.element_type(), original->element_type());
    EXPECT_TRUE(std::ranges::equal(copy.shape(), original->shape()));
    EXPECT_NE(ok(copy.data_ptr()), ok(original->data_ptr()));
    const auto bytes = original->element_count() * original->element_type().byte_size();
    EXPECT_EQ(std::memcmp(ok(copy.data_ptr()), ok(original->data_ptr()), bytes), 0);
  }
  // The copy is independent of the original.
  Tensor copy = ok(Tensor::clone_to_host(i64));
  // Writing into the original afterwards must leave the clone's values unchanged.
  ASSERT_TRUE(i64.write_i64_prefix(std::vector<std::int64_t>{0}));
  EXPECT_EQ(ok(copy.to_i64_vec()), (std::vector<std::int64_t>{9, 8, 7}));
}

TEST(TensorTest, HostInt64Writes) {
  // The arguments are start, count and value, and the end is start + count. A scalar has capacity
  // 1, so (0, 2, ...) ends at 2 and is refused.
  Tensor scalar = ok(Tensor::from_i64({0}, {}));
  EXPECT_TRUE(scalar.fill_i64_range(0, 1, 5));
  EXPECT_EQ(ok(scalar.to_i64_vec()), std::vector<std::int64_t>{5});
  EXPECT_EQ(err(scalar.fill_i64_range(0, 2, 5)), "Invalid argument: fill_i64_range end 2 exceeds tensor capacity 1");

  Tensor t = ok(Tensor::from_i64({0, 0, 0, 0, 0}, {1, 5}));
  // Start 1 with count 3 fills indices 1..3 and leaves both ends unchanged.
  EXPECT_TRUE(t.fill_i64_range(1, 3, -7));
  EXPECT_EQ(ok(t.to_i64_vec()), (std::vector<std::int64_t>{0, -7, -7, -7, 0}));
  EXPECT_TRUE(t.fill_i64_range(5, 0, 1));  // empty, at the end
  // Even an empty range is refused when its start, 9 here, lies past the capacity of 5.
  EXPECT_EQ(err(t.fill_i64_range(9, 0, 1)), "Invalid argument: fill_i64_range end 9 exceeds tensor capacity 5");
  // SIZE_MAX + 2 wraps around, so the overflow is reported before the capacity check.
  EXPECT_EQ(err(t.fill_i64_range(std::numeric_limits<std::size_t>::max(), 2, 1)),
            "Invalid argument: fill_i64_range range overflows usize");
  // A prefix write changes only the leading elements, so the -7s set earlier remain.
  EXPECT_TRUE(t.write_i64_prefix(std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(ok(t.to_i64_vec()), (std::vector<std::int64_t>{1, 2, -7, -7, 0}));
  EXPECT_EQ(err(t.write_i64_prefix(std::vector<std::int64_t>(6, 1))),
            "Invalid argument: write_i64_prefix length 6 exceeds tensor capacity 5");

  Tensor floats = ok(Tensor::from_f32({1}, {1}));
  EXPECT_EQ(err(floats.fill_i64_range(0, 1, 1)), "Invalid argument: fill_i64_range requires an Int64 tensor, got Float32");
  EXPECT_EQ(err(floats.write_i64_prefix({})), "Invalid argument: write_i64_prefix requires an Int64 tensor, got Float32");

  // ONNX Runtime's own allocation works the same way.
  Tensor allocated = ok(Tensor::allocate_cpu({2, 2}, Type::Int64));
  // Filling all four elements with 3 and then writing the prefix {1} gives {1, 3, 3, 3}.
  EXPECT_TRUE(allocated.fill_i64_range(0, 4, 3));
  EXPECT_TRUE(allocated.write_i64_prefix(std::vector<std::int64_t>{1}));
  EXPECT_EQ(ok(allocated.to_i64_vec()), (std::vector<std::int64_t>{1, 3, 3, 3}));
}

// The cases show how ties and special values are handled. The first maximum wins ties, including
// two infinities. NaNs are skipped, and all-NaN or all negative-infinity rows give index 0.
TEST(TensorTest, ArgmaxLastRow) {
  struct Case {
    std::vector<float> row;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {{1, 3, 3}, 1},  {{kNaN, 2, kNaN}, 1}, {{kNaN, kNaN, kNaN}, 0}, {{-kInf, -kInf, -kInf}, 0},
      {{-5, -1, -3}, 1}, {{0, kInf, kInf}, 1}, {{kNaN, -kInf, -1}, 2},
  };
  for (const Case& c : cases) {
    // The first row holds the largest values: only the last row counts.
    std::vector<float> data{100, 100, 100};
    // 100 is exact in both half formats, so the decoy first row survives narrowing.
    data.insert(data.end(), c.row.begin(), c.row.end());
    Tensor f32 = ok(Tensor::from_f32(data, {2, 3}));
    EXPECT_EQ(ok(f32.argmax_last_row()), c.expected);
    // The Float16 case uses rank 3, so "last row" means the trailing axis whatever the rank.
    Tensor f16 = ok(Tensor::from_f32_as(data, {1, 2, 3}, Type::Float16));
    EXPECT_EQ(ok(f16.argmax_last_row()), c.expected);
    Tensor bf16 = ok(Tensor::from_f32_as(data, {2, 3}, Type::BFloat16));
    EXPECT_EQ(ok(bf16.argmax_last_row()), c.expected);
  }

  // A trailing axis of 0 or a scalar shape has no row to scan. Shape {0, 3} has a row width of 3
  // but no elements at all.
  EXPECT_EQ(err(ok(Tensor::from_f32({}, {1, 0})).argmax_last_row()),
            "Invalid argument: argmax_last_row requires a positive trailing dim, got shape [1, 0]");
  EXPECT_EQ(err(ok(Tensor::from_f32({1}, {})).argmax_last_row()),
            "Invalid argument: argmax_last_row requires a positive trailing dim, got shape []");
  EXPECT_EQ(err(ok(Tensor::from_f32({}, {0, 3})).argmax_last_row()),
            "Invalid argument: argmax_last_row row size 3 exceeds tensor length 0");
  EXPECT_EQ(err(ok(Tensor::allocate_cpu({1, 4}, Type::Int32)).argmax_last_row()),
            "Invalid argument: argmax_last_row does not support Int32 logits");
}

// A Float16 and a BFloat16 row of 10000 elements must pick the same index as the f32 path.
TEST(TensorTest, ArgmaxAcrossHalfBlocks) {
  // 10000 values: blocks of 4096 start at 0, 4096 and 8192.
  std::vector<float> row(10000, 0.0f);
  row[100] = 7.0f;
  row[5000] = 7.0f;  // equal maximum in a later block: the first wins
  for (Type type : {Type::Float16, Type::BFloat16}) {
    EXPECT_EQ(ok(ok(Tensor::from_f32_as(row, {1, 10000}, type)).argmax_last_row()), 100u) << type.name();
  }
  row[9000] = 8.0f;  // strictly larger in the last block
  // A NaN as the last element of the first block must not hide the maximum in a later block.
  row[4095] = kNaN;
  for (Type type : {Type::Float16, Type::BFloat16}) {
    EXPECT_EQ(ok(ok(Tensor::from_f32_as(row, {1, 10000}, type)).argmax_last_row()), 9000u) << type.name();
  }
  EXPECT_EQ(ok(ok(Tensor::from_f32(row, {10000})).argmax_last_row()), 9000u);
}

TEST(TensorTest, AliasPrefixViewsTheOwnersMemory) {
  std::vector<float> data(128);
  std::iota(data.begin(), data.end(), 0.0f);
  // Aliasing needs shared ownership, so the owner is held by a shared_ptr.
  auto owner = std::make_shared<Tensor>(ok(Tensor::from_f32(data, {1, 8, 16})));
  const void* owner_data = ok(owner->data_ptr());

  // The alias is a flat prefix of the owner's memory. Shape 1x8x8 sees elements 0..63, not the
  // first 8 columns of each row of 16.
  Tensor alias = ok(Tensor::alias_prefix(owner, {1, 8, 8}));
  EXPECT_EQ(alias.element_type(), Type::Float32);
  EXPECT_EQ(ok(alias.data_ptr()), owner_data);
  EXPECT_EQ(ort_view(alias.value()).second, (std::vector<std::int64_t>{1, 8, 8}));
  EXPECT_EQ(ok(alias.to_f32_vec()), std::vector<float>(data.begin(), data.begin() + 64));

  EXPECT_EQ(err(Tensor::alias_prefix(owner, {1, 8, 32})),
            "Invalid argument: alias shape [1, 8, 32] has 256 elements, larger than owner shape [1, 8, 16] with 128 "
            "elements");
  // A negative axis is rejected just as in allocation.
  EXPECT_EQ(err(Tensor::alias_prefix(owner, {1, -8})), "Invalid argument: tensor shape contains negative dimension: [1, -8]");

  // The alias keeps the owner alive; writes through an Int64 alias land in the owner.
  auto ids = std::make_shared<Tensor>(ok(Tensor::from_i64({1, 2, 3, 4}, {4})));
  Tensor ids_alias = ok(Tensor::alias_prefix(ids, {2}));
  ASSERT_TRUE(ids_alias.write_i64_prefix(std::vector<std::int64_t>{-1, -2}));
  EXPECT_EQ(ok(ids->to_i64_vec()), (std::vector<std::int64_t>{-1, -2, 3, 4}));
  // The weak pointer watches the Int64 owner: once both shared_ptrs are dropped, only the alias
  // still holds it.
  std::weak_ptr<Tensor> watch = ids;
  ids.reset();
  owner.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(ok(ids_alias.to_i64_vec()), (std::vector<std::int64_t>{-1, -2}));
  // The float alias still reads the owner's 0..63 values as 8 rows of 8. The last row is 56..63,
  // so the maximum sits in column 7.
  EXPECT_EQ(ok(alias.argmax_last_row()), 63u - 56u);
  // Assigning a new tensor releases the alias's hold, which was the last one on the owner.
  ids_alias = ok(Tensor::from_i64({0}, {1}));  // dropping the alias drops the owner
  EXPECT_TRUE(watch.expired());
}

TEST(TensorTest, FromValueTakesOverOnlyOnSuccess) {
  EXPECT_EQ(err(Tensor::from_value(nullptr)), "Null pointer returned from ORT API");

  OrtAllocator* allocator = nullptr;
  ASSERT_EQ(raw().GetAllocatorWithDefaultOptions(&allocator), nullptr);
  const std::int64_t dims[] = {3, 2};
  OrtValue* value = nullptr;
  // A 3 by 2 Uint16 value allocated by ONNX Runtime itself is adopted without being re-created.
  ASSERT_EQ(raw().CreateTensorAsOrtValue(allocator, dims, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16, &value), nullptr);
  Tensor t = ok(Tensor::from_value(value));
  EXPECT_EQ(t.value(), value);
  EXPECT_EQ(t.element_type(), Type::Uint16);
  EXPECT_EQ(t.element_count(), 6u);
  EXPECT_TRUE(t.is_host_accessible());

  // An element type the layer does not handle: the value stays the caller's (released below;
  // a release inside from_value would show up as a double free).
  OrtValue* doubles = nullptr;
  ASSERT_EQ(raw().CreateTensorAsOrtValue(allocator, dims, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE, &doubles), nullptr);
  EXPECT_EQ(err(Tensor::from_value(doubles)), "Invalid argument: unsupported ONNX tensor element data type: 11");
  raw().ReleaseValue(doubles);
}

// ---- memory that is not host memory ---------------------------------------------------------

// A fake CUDA runtime that records calls; "device" memory is ordinary host memory here, so
// the copies can really be performed and checked.
struct FakeCuda {
  // All fields are static and shared by every test, so the fixture clears them in SetUp.
  static inline int current = 0;
  static inline int memcpy_result = 0;
  static inline std::vector<int> set_calls;
  static inline std::vector<std::size_t> copy_sizes;

  // Every copy must have kind 1, the host-to-device direction in the CUDA runtime's enum. The size
  // is recorded even when memcpy_result forces a failure, and in that case no bytes are copied.
  static int memcpy_fn(void* dst, const void* src, std::size_t bytes, int kind) {
    EXPECT_EQ(kind, 1);
    copy_sizes.push_back(bytes);
    if (memcpy_result != 0) return memcpy_result;
    std::memcpy(dst, src, bytes);
    return 0;
  }
  static int memset_fn(void*, int, std::size_t) { return 0; }
  static int sync_fn() { return 0; }
  static int set_fn(int device) {
    set_calls.push_back(device);
    current = device;
    return 0;
  }
  static int get_fn(int* device) {
    *device = current;
    return 0;
  }
  static const cuda_runtime::CudaRuntimeFunctions* table() {
    // Aggregate initialisation, so the function pointers must be in CudaRuntimeFunctions' member
    // order.
    static const cuda_runtime::CudaRuntimeFunctions t{&memcpy_fn, &memset_fn, &sync_fn, &set_fn, &get_fn};
    return &t;
  }
  static void reset() {
    current = 0;
    memcpy_result = 0;
    set_calls.clear();
    copy_sizes.clear();
  }
};

// buffer_ stands in for device storage. device_i64 wraps it, without copying, in a value whose
// memory info says Cuda device 1. assign may reallocate the vector, so each test should build only
// one such tensor.
class DeviceTensorTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeCuda::reset(); }

  // A tensor that ONNX Runtime describes as living in "Cuda" memory of device 1.
  Tensor device_i64(std::size_t count) {
    buffer_.assign(count, 0);
    MemoryInfo cuda = ok(MemoryInfo::create("Cuda", 1));
    const std::int64_t dims[] = {static_cast<std::int64_t>(count)};
    OrtValue* value = nullptr;
    EXPECT_EQ(raw().CreateTensorWithDataAsOrtValue(cuda.handle(), buffer_.data(), count * 8, dims, 1,
                                                   ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &value),
              nullptr);
    return ok(Tensor::from_value(value));
  }

  std::vector<std::int64_t> buffer_;
};

// Every host-side read and write refuses device memory. clone_to_host fails with the to_i64_vec
// message, so it reads through that method.
TEST_F(DeviceTensorTest, HostReadsAndWritesRefuseDeviceMemory) {
  Tensor t = device_i64(4);
  EXPECT_FALSE(t.is_host_accessible());
  const std::string suffix = " requires a tensor in host memory, but this tensor lives in device memory";
  EXPECT_EQ(err(t.to_i64_vec()), "Invalid argument: to_i64_vec" + suffix);
  EXPECT_EQ(err(Tensor::clone_to_host(t)), "Invalid argument: to_i64_vec" + suffix);
  EXPECT_EQ(err(t.fill_i64_range(0, 1, 1)), "Invalid argument: fill_i64_range" + suffix);
  EXPECT_EQ(err(t.write_i64_prefix(std::vector<std::int64_t>{1})), "Invalid argument: write_i64_prefix" + suffix);

  // An alias of device memory is described as device memory too, never as host memory.
  auto owner = std::make_shared<Tensor>(std::move(t));
  // The alias carries its owner's memory info, so ORT also reports it as GPU memory.
  Tensor alias = ok(Tensor::alias_prefix(owner, {2}));
  EXPECT_FALSE(alias.is_host_accessible());
  const OrtMemoryInfo* info = nullptr;
  ASSERT_EQ(raw().GetTensorMemoryInfo(alias.value(), &info), nullptr);
  OrtMemoryInfoDeviceType device_type{};
  raw().MemoryInfoGetDeviceType(info, &device_type);
  EXPECT_EQ(device_type, OrtMemoryInfoDeviceType_GPU);
  EXPECT_EQ(err(alias.to_i64_vec()), "Invalid argument: to_i64_vec" + suffix);
}

TEST_F(DeviceTensorTest, DeviceWritesGoThroughTheCudaRuntime) {
  cuda_runtime::ScopedCudaRuntime fake(FakeCuda::table());
  Tensor t = device_i64(6);
  // Start 2, count 3, value 9, device 1. The values are staged on the host and sent in one copy of
  // 3 × 8 = 24 bytes. Device 1 is selected and then device 0 is restored.
  ASSERT_TRUE(t.fill_i64_range_device(2, 3, 9, 1));
  EXPECT_EQ(buffer_, (std::vector<std::int64_t>{0, 0, 9, 9, 9, 0}));
  EXPECT_EQ(FakeCuda::copy_sizes, std::vector<std::size_t>{24});  // one staging copy
  EXPECT_EQ(FakeCuda::set_calls, (std::vector<int>{1, 0}));        // device 1, then restored
  EXPECT_EQ(FakeCuda::current, 0);

  FakeCuda::set_calls.clear();
  // When device 1 is already current, no device switch is recorded.
  FakeCuda::current = 1;  // already current: never switched
  ASSERT_TRUE(t.write_i64_prefix_device(std::vector<std::int64_t>{4, 5}, 1));
  EXPECT_EQ(buffer_, (std::vector<std::int64_t>{4, 5, 9, 9, 9, 0}));
  EXPECT_TRUE(FakeCuda::set_calls.empty());

  // Checks come before any CUDA call; empty writes need no runtime.
  FakeCuda::copy_sizes.clear();
  // Empty writes at the end return success without any copy. Bad ranges, sizes and dtypes are
  // rejected without any copy either, as the empty copy list below confirms.
  EXPECT_TRUE(t.fill_i64_range_device(6, 0, 1, 1));
  EXPECT_TRUE(t.write_i64_prefix_device({}, 1));
  // The end is 5 + 2 = 7, past the capacity of 6.
  EXPECT_EQ(err(t.fill_i64_range_device(5, 2, 1, 1)),
            "Invalid argument: fill_i64_range_device end 7 exceeds tensor capacity 6");
  EXPECT_EQ(err(t.fill_i64_range_device(std::numeric_limits<std::size_t>::max(), 1, 1, 1)),
            "Invalid argument: fill_i64_range_device range overflows usize");
  EXPECT_EQ(err(t.write_i64_prefix_device(std::vector<std::int64_t>(7, 1), 1)),
            "Invalid argument: write_i64_prefix_device length 7 exceeds tensor capacity 6");
  Tensor floats = ok(Tensor::from_f32({1}, {1}));
  EXPECT_EQ(err(floats.fill_i64_range_device(0, 1, 1, 0)),
            "Invalid argument: fill_i64_range_device requires an Int64 tensor, got Float32");
  EXPECT_EQ(err(floats.write_i64_prefix_device(std::vector<std::int64_t>{1}, 0)),
            "Invalid argument: write_i64_prefix_device requires an Int64 tensor, got Float32");
  EXPECT_TRUE(FakeCuda::copy_sizes.empty());

  // Host memory is never handed to the device copy.
  Tensor host = ok(Tensor::from_i64({0, 0}, {2}));
  EXPECT_EQ(err(host.fill_i64_range_device(0, 1, 1, 0)),
            "Invalid argument: fill_i64_range_device requires a tensor in device memory, but this tensor lives in "
            "host memory");

  // A failing copy is reported as the CUDA runtime reports it.
  FakeCuda::memcpy_result = 700;
  // The runtime's error code appears in the message unchanged.
  EXPECT_EQ(err(t.write_i64_prefix_device(std::vector<std::int64_t>{1}, 1)),
            "Invalid argument: cudaMemcpy (host-to-device) failed with CUDA error code 700");
}

TEST_F(DeviceTensorTest, MissingRuntimeFailsDeviceWrites) {
  // With no function table and a load error, device writes fail with that error and the buffer
  // stays zero.
  cuda_runtime::ScopedCudaRuntime none(nullptr, "could not load CUDA runtime (cudart): libcudart.so: not found");
  Tensor t = device_i64(2);
  EXPECT_EQ(err(t.fill_i64_range_device(0, 2, 1, 0)),
            "Invalid argument: could not load CUDA runtime (cudart): libcudart.so: not found");
  EXPECT_EQ(buffer_, (std::vector<std::int64_t>{0, 0}));
}

}  // namespace
}  // namespace corvane::ort
