// The completion token of the adapter's networking coroutines: an operation
// hands back its error code beside its result instead of throwing, so that
// each step can name what failed.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lark {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace lark
