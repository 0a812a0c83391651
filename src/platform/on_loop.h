#pragma once
// Work that waits without blocking its event loop: a coroutine of Asio's, started by a coroutine
// that runs on one of the server's event loops (an io_context that one thread runs) and resumed on
// that same loop each time what it waits for is ready. Callers co_await it; while it waits, the
// loop goes on serving its other connections.

#include <boost/asio/awaitable.hpp>

namespace quorvo {

template <class T>
using OnLoop = boost::asio::awaitable<T>;

}  // namespace quorvo
