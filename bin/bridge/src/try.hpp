#pragma once
// VQ_TRY(expr): the value of a std::expected when it holds one; otherwise the
// enclosing function returns std::unexpected of its error (moved when `expr` is
// a temporary). It spells "if (!r) return std::unexpected(r.error());" once;
// a GNU statement expression (g++, clang), so not for coroutines, whose
// co_return cannot stand in one.
#include <expected>
#include <utility>

#define VQ_TRY(...)                                                                                              \
  __extension__({                                                                                                \
    auto&& vq_try_result_ = (__VA_ARGS__);                                                                       \
    if (!vq_try_result_) return std::unexpected(std::forward<decltype(vq_try_result_)>(vq_try_result_).error()); \
    *std::forward<decltype(vq_try_result_)>(vq_try_result_);                                                     \
  })
