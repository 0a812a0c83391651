#pragma once
// Work an event loop runs once the handlers ready now have run, before it next waits for the
// network: for work that gathers what one turn of the loop produced (the request log's records,
// written together). Kept apart from the server so that code built without the socket layer (the
// fuzzers) still has it.

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace quorvo {

// On a thread that runs one of a server's event loops (through runLoop): has the loop run `task`
// once the handlers ready now have run, before it next waits for the network, and gives true;
// tasks still waiting when the loop ends run then. Elsewhere gives false and runs nothing.
[[nodiscard]] bool runBeforeLoopWaits(void (*task)());

// Runs `loop` on this thread until it is stopped, then the tasks left for it.
void runLoop(boost::asio::io_context& loop);

}  // namespace quorvo
