#pragma once

#include <expected>

#include "common/error.h"

namespace corvane::engine {

// The engine's error: a message with an optional cause; each step that adds context builds a
// new message around the lower one and keeps it as the cause.
using EngineError = common::Error;

template <typename T>
using Result = std::expected<T, EngineError>;

}  // namespace corvane::engine
