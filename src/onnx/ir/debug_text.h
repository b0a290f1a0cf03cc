#pragma once

#include "common/utf8.h"

namespace corvane::onnx::ir {

using common::debug_quoted;

}  // namespace corvane::onnx::ir
