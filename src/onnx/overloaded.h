#pragma once

namespace corvane::onnx {

// Visitor built from lambdas, for std::visit over the module's error variants.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace corvane::onnx
