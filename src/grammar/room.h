#pragma once

// Caches that outlive a request grow by appending to several containers at once. Making room
// in all of them first (geometrically, as push_back would) leaves the appends themselves unable
// to fail, so an allocation failure strikes before any of them changed.

#include <algorithm>
#include <cstddef>

namespace corvane::grammar {

template <typename Vector>
void make_room(Vector& v, std::size_t extra) {
  if (v.capacity() - v.size() < extra) v.reserve(std::max(v.size() + extra, 2 * v.capacity()));
}

}  // namespace corvane::grammar
